// The stop key through the GlobalShortcuts portal, against a stand-in of xdg-desktop-portal on a
// private D-Bus session bus: it speaks the published interface (requests answered by a Response
// signal on the request's path, sessions closed by the client, Activated signals) and can refuse.

#include "platform/linux/global_shortcuts_portal.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVirtualObject>
#include <QProcess>
#include <QTimer>
#include <QtTest>

#include <atomic>
#include <csignal>
#include <future>
#include <sys/prctl.h>
#include <thread>

using namespace quorax;

namespace {

const QString kPath = QStringLiteral("/org/freedesktop/portal/desktop");

// org.freedesktop.portal.Desktop with the GlobalShortcuts interface, as the desktop offers it.
class StandInPortal : public QDBusVirtualObject
{
public:
    explicit StandInPortal(QDBusConnection bus) : m_bus(bus) {}

    uint bindAnswer = 0;       // the Response code of BindShortcuts: 0 granted, 1 refused by the user
    bool answerBind = true;    // false: the user never answers the dialog
    QStringList calls;         // method names in the order called
    QString sessionPath;       // the session it opened
    QVariantMap boundShortcut; // the properties of the shortcut asked for
    QString boundId;
    bool closed = false;

    QString introspect(const QString&) const override { return {}; }

    bool handleMessage(const QDBusMessage& msg, const QDBusConnection& connection) override
    {
        const QString member = msg.member();
        calls << member;
        QString sender = msg.service().mid(1);
        sender.replace('.', '_');
        if (member == "Get") {
            connection.send(msg.createReply(QVariant::fromValue(QDBusVariant(uint(1)))));
            return true;
        }
        if (member == "Close") {
            closed = true;
            connection.send(msg.createReply());
            return true;
        }
        const QVariantMap options = qdbus_cast<QVariantMap>(msg.arguments().constLast());
        const QString request = kPath + "/request/" + sender + "/" + options.value("handle_token").toString();
        connection.send(msg.createReply(QVariant::fromValue(QDBusObjectPath(request))));
        uint code = 0;
        QVariantMap results;
        if (member == "CreateSession") {
            sessionPath =
                kPath + "/session/" + sender + "/" + options.value("session_handle_token").toString();
            results.insert("session_handle", sessionPath);
        } else if (member == "BindShortcuts") {
            const QDBusArgument list = msg.arguments().at(1).value<QDBusArgument>();
            list.beginArray();
            while (!list.atEnd()) {
                list.beginStructure();
                list >> boundId >> boundShortcut;
                list.endStructure();
            }
            list.endArray();
            if (!answerBind)
                return true;
            code = bindAnswer;
        }
        QTimer::singleShot(0, [this, request, code, results] {
            QDBusMessage response =
                QDBusMessage::createSignal(request, "org.freedesktop.portal.Request", "Response");
            response << code << results;
            m_bus.send(response);
        });
        return true;
    }

    void activate(const QString& id)
    {
        QDBusMessage s =
            QDBusMessage::createSignal(kPath, "org.freedesktop.portal.GlobalShortcuts", "Activated");
        s << QVariant::fromValue(QDBusObjectPath(sessionPath)) << id << qulonglong(1) << QVariantMap();
        m_bus.send(s);
    }

private:
    QDBusConnection m_bus;
};

struct Watch
{
    DoneSignal cancel;
    std::atomic<int> ready{0}, pressed{0};
    std::future<Error> result;

    void start()
    {
        result = std::async(std::launch::async, [this] {
            return platform::watchPortalShortcut(
                "stop", "Quorax: Desktop-Steuerung anhalten", "CTRL+ALT+SHIFT+s", [this] { ++ready; },
                [this] { ++pressed; }, cancel);
        });
    }
    bool finished() { return result.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready; }
};

} // namespace

class TestGlobalShortcutsPortal : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        m_daemon.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
        m_daemon.start("dbus-daemon", {"--session", "--nofork", "--print-address=1"});
        QVERIFY(m_daemon.waitForStarted());
        QVERIFY(m_daemon.waitForReadyRead(5000));
        const QString address = QString::fromUtf8(m_daemon.readLine()).trimmed();
        QVERIFY(!address.isEmpty());
        // Before anything in this process opens the session bus.
        qputenv("DBUS_SESSION_BUS_ADDRESS", address.toUtf8());
        m_address = address;
    }
    void cleanupTestCase()
    {
        m_daemon.terminate();
        m_daemon.waitForFinished(3000);
    }

    void missingPortalFailsAtOnce()
    {
        Watch w;
        w.start();
        QTRY_VERIFY_WITH_TIMEOUT(w.finished(), 10000);
        const Error err = w.result.get();
        QVERIFY(err);
        QVERIFY(QString::fromStdString(err.text()).contains("GlobalShortcuts-Portal"));
        QCOMPARE(w.ready.load(), 0);
    }

    void bindsPressesAndCloses_data()
    {
        QTest::addColumn<int>("presses");
        QTest::newRow("never pressed") << 0;
        QTest::newRow("pressed twice") << 2;
    }
    void bindsPressesAndCloses()
    {
        QFETCH(int, presses);
        auto [bus, portal] = servePortal();
        Watch w;
        w.start();
        QTRY_COMPARE_WITH_TIMEOUT(w.ready.load(), 1, 10000);
        QCOMPARE(portal->calls.mid(0, 3), (QStringList{"Get", "CreateSession", "BindShortcuts"}));
        QCOMPARE(portal->boundId, QString("stop"));
        QCOMPARE(portal->boundShortcut.value("preferred_trigger").toString(), QString("CTRL+ALT+SHIFT+s"));
        QCOMPARE(portal->boundShortcut.value("description").toString(),
                 QString("Quorax: Desktop-Steuerung anhalten"));
        portal->activate("other"); // another shortcut of the session is not the stop key
        for (int i = 0; i < presses; ++i)
            portal->activate("stop");
        QTRY_COMPARE(w.pressed.load(), presses);
        QTest::qWait(100);
        QCOMPARE(w.pressed.load(), presses);
        w.cancel.fire();
        QTRY_VERIFY_WITH_TIMEOUT(w.finished(), 5000);
        QVERIFY(!w.result.get());
        QTRY_VERIFY(portal->closed);
        unserve(bus, portal);
    }

    void refusedByTheUser()
    {
        auto [bus, portal] = servePortal();
        portal->bindAnswer = 1;
        Watch w;
        w.start();
        QTRY_VERIFY_WITH_TIMEOUT(w.finished(), 10000);
        const Error err = w.result.get();
        QVERIFY(err);
        QVERIFY(QString::fromStdString(err.text()).contains("nicht bestätigt"));
        QCOMPARE(w.ready.load(), 0);
        QTRY_VERIFY(portal->closed);
        unserve(bus, portal);
    }

    void endsWhileTheUserIsAsked()
    {
        auto [bus, portal] = servePortal();
        portal->answerBind = false;
        Watch w;
        w.start();
        QTRY_VERIFY(portal->calls.contains("BindShortcuts"));
        QVERIFY(!w.finished());
        w.cancel.fire();
        QTRY_VERIFY_WITH_TIMEOUT(w.finished(), 5000);
        QVERIFY(!w.result.get());
        QCOMPARE(w.ready.load(), 0);
        QTRY_VERIFY(portal->closed);
        unserve(bus, portal);
    }

private:
    std::pair<QDBusConnection, StandInPortal*> servePortal()
    {
        const QString name = QStringLiteral("portal%1").arg(++m_served);
        QDBusConnection bus = QDBusConnection::connectToBus(m_address, name);
        auto* portal = new StandInPortal(bus);
        bus.registerVirtualObject(kPath, portal, QDBusConnection::SubPath);
        bus.registerService("org.freedesktop.portal.Desktop");
        return {bus, portal};
    }
    void unserve(QDBusConnection bus, StandInPortal* portal)
    {
        bus.unregisterService("org.freedesktop.portal.Desktop");
        bus.unregisterObject(kPath, QDBusConnection::UnregisterTree);
        const QString name = bus.name();
        QDBusConnection::disconnectFromBus(name);
        delete portal;
    }

    QProcess m_daemon;
    QString m_address;
    int m_served = 0;
};

QTEST_GUILESS_MAIN(TestGlobalShortcutsPortal)
#include "tst_global_shortcuts_portal.moc"

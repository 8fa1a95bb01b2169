#include "platform/linux/global_shortcuts_portal.h"

#include "core/log.h"

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QEventLoop>
#include <QObject>
#include <QVariantMap>

#include <atomic>

namespace quorax::platform::portal {

// One entry of BindShortcuts' list: a(sa{sv}).
struct Shortcut
{
    QString id;
    QVariantMap properties;
};

QDBusArgument& operator<<(QDBusArgument& arg, const Shortcut& s)
{
    arg.beginStructure();
    arg << s.id << s.properties;
    arg.endStructure();
    return arg;
}

const QDBusArgument& operator>>(const QDBusArgument& arg, Shortcut& s)
{
    arg.beginStructure();
    arg >> s.id >> s.properties;
    arg.endStructure();
    return arg;
}

} // namespace quorax::platform::portal

Q_DECLARE_METATYPE(quorax::platform::portal::Shortcut)

namespace quorax::platform {

namespace {

const QString kService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kInterface = QStringLiteral("org.freedesktop.portal.GlobalShortcuts");
constexpr const char* kMissing =
    "unter Wayland fängt nur das GlobalShortcuts-Portal eine Taste systemweit, und diese "
    "Sitzung bietet es nicht";

// Receives the portal's signals on the thread that waits for them.
class PortalWatch : public QObject
{
    Q_OBJECT

public:
    QEventLoop loop;
    bool answered = false;
    uint code = 2;
    QVariantMap results;
    QString session;
    QString shortcutId;
    std::function<void()> pressed;

public slots:
    void response(uint c, const QVariantMap& r)
    {
        answered = true;
        code = c;
        results = r;
        loop.quit();
    }
    void activated(const QDBusObjectPath& s, const QString& id, qulonglong, const QVariantMap&)
    {
        if (s.path() == session && id == shortcutId && pressed)
            pressed();
    }
};

QString requestPath(const QDBusConnection& bus, const QString& token)
{
    QString sender = bus.baseService().mid(1);
    sender.replace('.', '_');
    return kPath + QStringLiteral("/request/") + sender + '/' + token;
}

} // namespace

Error watchPortalShortcut(const std::string& id, const std::string& description, const std::string& trigger,
                          const std::function<void()>& ready, const std::function<void()>& pressed,
                          DoneSignal& cancel)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return Error(kMissing);
    QDBusMessage get = QDBusMessage::createMethodCall(
        kService, kPath, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    get << kInterface << QStringLiteral("version");
    if (bus.call(get, QDBus::Block, 3000).type() != QDBusMessage::ReplyMessage)
        return Error(kMissing);
    qDBusRegisterMetaType<portal::Shortcut>();
    qDBusRegisterMetaType<QList<portal::Shortcut>>();

    PortalWatch watch;
    CancelListener onCancel(
        &cancel, [&watch] { QMetaObject::invokeMethod(&watch.loop, "quit", Qt::QueuedConnection); });
    static std::atomic<int> counter{0};
    const QString prefix =
        QStringLiteral("quorax%1_%2").arg(QCoreApplication::applicationPid()).arg(++counter);

    // A portal call answers with a request whose Response signal carries the result; its path is
    // known beforehand, so the signal is subscribed to before the call.
    const auto request = [&](const QString& method, QList<QVariant> args, QVariantMap options,
                             const QString& token) -> Error {
        const QString path = requestPath(bus, token);
        watch.answered = false;
        bus.connect(kService, path, QStringLiteral("org.freedesktop.portal.Request"),
                    QStringLiteral("Response"), &watch, SLOT(response(uint, QVariantMap)));
        options.insert(QStringLiteral("handle_token"), token);
        QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, method);
        args.append(options);
        call.setArguments(args);
        const QDBusMessage reply = bus.call(call, QDBus::Block, 5000);
        if (reply.type() != QDBusMessage::ReplyMessage) {
            bus.disconnect(kService, path, QStringLiteral("org.freedesktop.portal.Request"),
                           QStringLiteral("Response"), &watch, SLOT(response(uint, QVariantMap)));
            return Error("das GlobalShortcuts-Portal: " + reply.errorMessage().toStdString());
        }
        if (!watch.answered && !cancel.fired())
            watch.loop.exec(); // the user may be asked: no time limit but the program's end
        bus.disconnect(kService, path, QStringLiteral("org.freedesktop.portal.Request"),
                       QStringLiteral("Response"), &watch, SLOT(response(uint, QVariantMap)));
        return {};
    };

    if (Error err = request(QStringLiteral("CreateSession"), {},
                            {{QStringLiteral("session_handle_token"), prefix + QStringLiteral("_s")}},
                            prefix + QStringLiteral("_c")))
        return err;
    if (cancel.fired())
        return {};
    if (watch.code != 0)
        return Error("das GlobalShortcuts-Portal hat keine Sitzung eröffnet");
    const QVariant handle = watch.results.value(QStringLiteral("session_handle"));
    watch.session =
        handle.canConvert<QDBusObjectPath>() ? handle.value<QDBusObjectPath>().path() : handle.toString();
    watch.shortcutId = QString::fromStdString(id);
    const auto closeSession = [&] {
        bus.call(QDBusMessage::createMethodCall(kService, watch.session,
                                                QStringLiteral("org.freedesktop.portal.Session"),
                                                QStringLiteral("Close")),
                 QDBus::NoBlock);
    };

    const QList<portal::Shortcut> shortcuts{
        {watch.shortcutId,
         {{QStringLiteral("description"), QString::fromStdString(description)},
          {QStringLiteral("preferred_trigger"), QString::fromStdString(trigger)}}}};
    if (Error err = request(
            QStringLiteral("BindShortcuts"),
            {QVariant::fromValue(QDBusObjectPath(watch.session)), QVariant::fromValue(shortcuts), QString()},
            {}, prefix + QStringLiteral("_b"))) {
        closeSession();
        return err;
    }
    if (cancel.fired()) {
        closeSession();
        return {};
    }
    if (watch.code != 0) {
        closeSession();
        return Error("die Taste wurde im Dialog des Desktops nicht bestätigt");
    }

    watch.pressed = pressed;
    bus.connect(kService, kPath, kInterface, QStringLiteral("Activated"), &watch,
                SLOT(activated(QDBusObjectPath, QString, qulonglong, QVariantMap)));
    logf("[desktop] Stopptaste über das GlobalShortcuts-Portal gebunden");
    if (ready)
        ready();
    if (!cancel.fired())
        watch.loop.exec();
    bus.disconnect(kService, kPath, kInterface, QStringLiteral("Activated"), &watch,
                   SLOT(activated(QDBusObjectPath, QString, qulonglong, QVariantMap)));
    closeSession();
    return {};
}

} // namespace quorax::platform

#include "global_shortcuts_portal.moc"

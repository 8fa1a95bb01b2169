#pragma once

// A private desktop session's D-Bus for tests of the accessibility interface: a session bus of its
// own (dbus-daemon) and on it the accessibility bus (at-spi-bus-launcher, which starts the AT-SPI
// registry on demand). start() points this process at it (DBUS_SESSION_BUS_ADDRESS); programs started
// with environment() find it as they would on a desktop.

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDeadlineTimer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QThread>

namespace quorax::test {

class AccessibilityBus
{
public:
    ~AccessibilityBus() { stop(); }

    // Starts both buses and waits until the accessibility bus is announced on the session bus. The
    // error names what did not come up.
    bool start(QString* error)
    {
        m_session.setStandardErrorFile(QProcess::nullDevice());
        m_session.start(
            QStringLiteral("dbus-daemon"),
            {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address=1")});
        if (!m_session.waitForStarted(5000) || !m_session.waitForReadyRead(10000)) {
            *error = QStringLiteral("dbus-daemon startet nicht: ") + m_session.errorString();
            return false;
        }
        m_address = QString::fromUtf8(m_session.readLine()).trimmed();
        if (m_address.isEmpty()) {
            *error = QStringLiteral("dbus-daemon nennt keine Adresse");
            return false;
        }
        qputenv("DBUS_SESSION_BUS_ADDRESS", m_address.toUtf8());
        qunsetenv("AT_SPI_BUS_ADDRESS");

        m_launcher.setProcessEnvironment(environment());
        m_launcher.setStandardErrorFile(QProcess::nullDevice());
        m_launcher.start(QStringLiteral("/usr/libexec/at-spi-bus-launcher"),
                         {QStringLiteral("--launch-immediately")});
        if (!m_launcher.waitForStarted(5000)) {
            *error = QStringLiteral("at-spi-bus-launcher startet nicht: ") + m_launcher.errorString();
            return false;
        }
        const QString name = QStringLiteral("quorax-test-a11y-watch");
        bool up = false;
        {
            QDBusConnection bus = QDBusConnection::connectToBus(m_address, name);
            const QDeadlineTimer deadline(15000);
            while (!up && !deadline.hasExpired() && m_launcher.state() == QProcess::Running) {
                const QDBusMessage reply = bus.call(QDBusMessage::createMethodCall(
                    QStringLiteral("org.a11y.Bus"), QStringLiteral("/org/a11y/bus"),
                    QStringLiteral("org.a11y.Bus"), QStringLiteral("GetAddress")));
                up = reply.type() == QDBusMessage::ReplyMessage &&
                     !reply.arguments().value(0).toString().isEmpty();
                if (!up)
                    QThread::msleep(50);
            }
        }
        QDBusConnection::disconnectFromBus(name);
        if (!up)
            *error = QStringLiteral("der Barrierefreiheits-Bus meldet sich nicht");
        return up;
    }

    // The session bus goes first: the launcher notices, ends the accessibility bus and the registry
    // (its children, which it waits for) and ends itself.
    void stop()
    {
        for (QProcess* p : {&m_session, &m_launcher}) {
            if (p->state() == QProcess::NotRunning)
                continue;
            if (p == &m_session || !p->waitForFinished(5000))
                p->terminate();
            if (!p->waitForFinished(5000)) {
                p->kill();
                p->waitForFinished(5000);
            }
        }
    }

    // The environment of a program of this session.
    QProcessEnvironment environment() const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), m_address);
        env.remove(QStringLiteral("AT_SPI_BUS_ADDRESS"));
        env.remove(QStringLiteral("NO_AT_BRIDGE"));
        return env;
    }

private:
    QProcess m_session;
    QProcess m_launcher;
    QString m_address;
};

} // namespace quorax::test

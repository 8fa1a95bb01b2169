#pragma once

// A headless sway for the Wayland tests: started as an unprivileged user (sway refuses to run as
// root; a test run as root starts it as "nobody"), with no GPU (pixman renderer), no input devices and
// no XWayland, in a private runtime folder. It ends with the object, and with the test process.

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <csignal>
#include <sys/prctl.h>
#include <unistd.h>

namespace quorax::test {

class SwayCompositor
{
public:
    // config: the lines of sway's configuration; outputs: the number of headless outputs.
    bool start(const QString& config, int outputs = 1)
    {
        if (!m_dir.isValid())
            return false;
        QFile::setPermissions(m_dir.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                QFileDevice::ExeOwner | QFileDevice::ReadOther |
                                                QFileDevice::ExeOther | QFileDevice::ReadGroup |
                                                QFileDevice::ExeGroup);
        const QString runtime = m_dir.filePath("runtime");
        QDir().mkpath(runtime);
        QFile cfg(m_dir.filePath("sway.conf"));
        if (!cfg.open(QIODevice::WriteOnly))
            return false;
        cfg.write(("xwayland disable\n" + config).toUtf8());
        cfg.close();
        QFile::setPermissions(cfg.fileName(), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                  QFileDevice::ReadOther | QFileDevice::ReadGroup);
        QStringList args;
        QString program = "sway";
        if (::geteuid() == 0) {
            // nobody owns the runtime folder, as a login session's user owns theirs.
            if (::chown(runtime.toLocal8Bit().constData(), 65534, 65534) != 0)
                return false;
            program = "setpriv";
            args << "--reuid=65534"
                 << "--regid=65534"
                 << "--clear-groups"
                 << "--pdeathsig=KILL"
                 << "sway";
        } else {
            m_proc.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
        }
        QFile::setPermissions(runtime,
                              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        args << "-c" << cfg.fileName();
        if (qEnvironmentVariableIsSet("QUORAX_SWAY_DEBUG")) { // a verbose log, kept after the test
            args << "-d";
            m_dir.setAutoRemove(false);
            qInfo("sway log: %s", qPrintable(m_dir.filePath("sway.log")));
        }
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove("DISPLAY");
        env.remove("WAYLAND_DISPLAY");
        env.insert("XDG_RUNTIME_DIR", runtime);
        env.insert("HOME", m_dir.path());
        env.insert("WLR_BACKENDS", "headless");
        env.insert("WLR_RENDERER", "pixman");
        env.insert("WLR_LIBINPUT_NO_DEVICES", "1");
        env.insert("WLR_HEADLESS_OUTPUTS", QString::number(outputs));
        m_proc.setProcessEnvironment(env);
        m_proc.setProcessChannelMode(QProcess::MergedChannels);
        m_proc.setStandardOutputFile(m_dir.filePath("sway.log"));
        m_proc.start(program, args);
        if (!m_proc.waitForStarted())
            return false;
        for (int i = 0; i < 200; ++i) {
            const QStringList sockets = QDir(runtime).entryList({"wayland-*"}, QDir::System);
            for (const QString& s : sockets)
                if (!s.endsWith(".lock")) {
                    m_socket = QDir(runtime).filePath(s);
                    const QStringList ipc = QDir(runtime).entryList({"sway-ipc.*"}, QDir::System);
                    if (!ipc.isEmpty()) {
                        m_ipc = QDir(runtime).filePath(ipc.first());
                        return true;
                    }
                }
            if (m_proc.state() == QProcess::NotRunning)
                break;
            QThread::msleep(25);
        }
        qWarning("sway did not start: %s", qPrintable(log()));
        return false;
    }

    void stop()
    {
        if (m_proc.state() != QProcess::NotRunning) {
            m_proc.terminate();
            if (!m_proc.waitForFinished(5000)) {
                m_proc.kill();
                m_proc.waitForFinished(3000);
            }
        }
    }
    ~SwayCompositor() { stop(); }

    // The socket's full path, usable as WAYLAND_DISPLAY.
    QString socket() const { return m_socket; }
    QString log() const
    {
        QFile f(m_dir.filePath("sway.log"));
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    }

    // A client's environment: this compositor, Qt on Wayland, no X display.
    QProcessEnvironment clientEnvironment() const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove("DISPLAY");
        env.insert("WAYLAND_DISPLAY", m_socket);
        env.insert("XDG_RUNTIME_DIR", QFileInfo(m_socket).path());
        env.insert("QT_QPA_PLATFORM", "wayland");
        env.insert("QT_WAYLAND_DISABLE_WINDOWDECORATION", "1");
        return env;
    }

    // Runs swaymsg against this compositor; its standard output.
    QByteArray swaymsg(const QStringList& args)
    {
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("SWAYSOCK", m_ipc);
        p.setProcessEnvironment(env);
        p.start("swaymsg", args);
        p.waitForFinished(5000);
        return p.readAllStandardOutput();
    }

private:
    QTemporaryDir m_dir;
    QProcess m_proc;
    QString m_socket;
    QString m_ipc;
};

} // namespace quorax::test

#pragma once

// Pieces of a desktop session for tests of the whole program: a tray host (trayer), a private
// runtime folder per program instance, and xdotool calls.
#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>
#include <QTemporaryDir>
#include <QThread>

#include <csignal>
#include <sys/stat.h>

namespace quorax::test {

// Runs a command and returns its standard output, trimmed.
inline QString runTool(const QString& program, const QStringList& args, int timeoutMs = 10000)
{
    QProcess p;
    p.start(program, args);
    p.waitForFinished(timeoutMs);
    return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
}

inline QString xdotool(const QStringList& args)
{
    return runTool(QStringLiteral("xdotool"), args);
}

// The visible window of that exact title, or an empty text.
inline QString visibleWindowNamed(const QString& title)
{
    const QStringList ids = xdotool({QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                                     QStringLiteral("--name"), QStringLiteral("^%1$").arg(title)})
                                .split('\n', Qt::SkipEmptyParts);
    return ids.size() == 1 ? ids.front() : QString();
}

// A notification area at the top right of the screen, served by trayer (XEmbed).
class TrayHost
{
public:
    bool start()
    {
        m_proc.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_proc.start(QStringLiteral("trayer"),
                     {QStringLiteral("--edge"), QStringLiteral("top"), QStringLiteral("--align"),
                      QStringLiteral("right"), QStringLiteral("--widthtype"), QStringLiteral("pixel"),
                      QStringLiteral("--width"), QStringLiteral("120"), QStringLiteral("--heighttype"),
                      QStringLiteral("pixel"), QStringLiteral("--height"), QStringLiteral("32")});
        if (!m_proc.waitForStarted(5000))
            return false;
        // Up once it owns the tray selection.
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < 10000) {
            if (!runTool(QStringLiteral("xdotool"),
                         {QStringLiteral("search"), QStringLiteral("--class"), QStringLiteral("trayer")})
                     .isEmpty())
                return true;
            QThread::msleep(50);
        }
        return false;
    }
    void stop()
    {
        if (m_proc.state() == QProcess::NotRunning)
            return;
        m_proc.terminate();
        if (!m_proc.waitForFinished(5000))
            m_proc.kill();
        m_proc.waitForFinished(5000);
    }
    ~TrayHost() { stop(); }

private:
    QProcess m_proc;
};

// The environment of a program instance with a runtime folder of its own (user-only), so that
// instances of different tests never meet.
inline QProcessEnvironment privateRuntime(const QString& runtimeDir)
{
    QDir().mkpath(runtimeDir);
    ::chmod(runtimeDir.toLocal8Bit().constData(), 0700);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtimeDir);
    return env;
}

} // namespace quorax::test

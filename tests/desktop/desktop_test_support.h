#pragma once

// The probe window program (desktop_probe) as the desktop tests drive it, and running desktop
// commands the way the client does.

#include "desktop/desktop.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QProcess>
#include <QRect>
#include <QStringList>

#include <future>
#include <thread>

namespace quorax::test {

inline const QString kTitle = QString::fromUtf8("Quorax Probe – Fenster");

// The probe window program: started, read line by line, asked things on its input.
class Probe
{
public:
    Probe()
    {
        m_proc.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        QObject::connect(&m_proc, &QProcess::readyReadStandardOutput, [this] {
            while (m_proc.canReadLine())
                m_lines << QString::fromUtf8(m_proc.readLine()).trimmed();
        });
    }
    ~Probe()
    {
        m_proc.kill();
        m_proc.waitForFinished(3000);
    }

    bool start(const QString& title, const QString& color, QRect geo)
    {
        m_proc.start(PROBE_PROGRAM, {title, color, QString::number(geo.x()), QString::number(geo.y()),
                                     QString::number(geo.width()), QString::number(geo.height())});
        return m_proc.waitForStarted() && !waitFor("ready").isEmpty();
    }

    // The first line so far that starts with prefix, removed from the record; waits up to ms for it.
    QString waitFor(const QString& prefix, int ms = 10000)
    {
        QDeadlineTimer deadline(ms);
        for (;;) {
            for (int i = 0; i < m_lines.size(); ++i)
                if (m_lines[i].startsWith(prefix))
                    return m_lines.takeAt(i);
            if (deadline.hasExpired() || m_proc.state() == QProcess::NotRunning)
                return {};
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        }
    }

    QString ask(const QByteArray& request, const QString& answerPrefix)
    {
        m_proc.write(request + "\n");
        return waitFor(answerPrefix);
    }

    QRect geometry()
    {
        const QStringList p = ask("geometry", "geometry ").split(' ');
        return p.size() == 5 ? QRect(p[1].toInt(), p[2].toInt(), p[3].toInt(), p[4].toInt()) : QRect();
    }
    // "MIN MAX ACTIVE" as 0/1 each.
    QString state() { return ask("state", "state ").mid(6); }

    void clearLines() { m_lines.clear(); }
    QStringList takeLines(const QString& prefix)
    {
        QStringList out;
        for (int i = 0; i < m_lines.size();)
            if (m_lines[i].startsWith(prefix))
                out << m_lines.takeAt(i);
            else
                ++i;
        return out;
    }
    QProcess& process() { return m_proc; }

private:
    QProcess m_proc;
    QStringList m_lines;
};

inline DesktopCommand command(const QString& action)
{
    DesktopCommand c;
    c.Action = action.toStdString();
    c.RequestID = "r1";
    return c;
}

// Runs the command on a worker thread, as the client does, while this thread keeps its event loop
// (and so the clipboard and the probe's output) going.
inline DesktopResult execute(const DesktopCommand& cmd)
{
    std::packaged_task<DesktopResult()> task([cmd] { return DesktopExecute(cmd); });
    std::future<DesktopResult> result = task.get_future();
    std::thread worker(std::move(task));
    while (result.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    worker.join();
    return result.get();
}

inline QString typedText(Probe& probe)
{
    QString text;
    for (const QString& line : probe.takeLines("key "))
        text += QString::fromUtf8(QByteArray::fromHex(line.section(' ', 3, 3).toLatin1()));
    return text;
}

} // namespace quorax::test

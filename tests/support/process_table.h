#pragma once

// The system's process table as /proc shows it, for tests that check which processes live on: read
// directly, not through the program's own functions.

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QList>
#include <QString>
#include <QStringList>

namespace quorax::test {

// The fields of /proc/PID/stat after the name (the third field, the state, first); empty when there
// is no such process.
inline QList<QByteArray> procStat(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return {};
    // "PID (COMM) STATE PPID ...": the name may hold blanks and parentheses.
    const QByteArray line = stat.readAll();
    return line.mid(line.lastIndexOf(')') + 2).trimmed().split(' ');
}

// Whether the process runs: it exists and has not ended (one that has ended but was not yet
// collected by its parent does not count).
inline bool processRuns(qint64 pid)
{
    const QList<QByteArray> fields = procStat(pid);
    return !fields.isEmpty() && fields[0] != "Z" && fields[0] != "X";
}

// When the process started, in clock ticks after the system's start (the 22nd field); 0 when it does
// not run.
inline quint64 processStartTime(qint64 pid)
{
    const QList<QByteArray> fields = procStat(pid);
    return fields.size() > 19 && processRuns(pid) ? fields[19].toULongLong() : 0;
}

// The command line of the process, its arguments separated by blanks.
inline QString processCommand(qint64 pid)
{
    QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(pid));
    if (!cmdline.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(cmdline.readAll()).replace(QChar(0), QChar(' ')).trimmed();
}

// Every running process of the system whose command line begins with prefix, as "PID COMMAND".
inline QStringList processesRunning(const QString& prefix)
{
    QStringList found;
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool number = false;
        const qint64 pid = entry.toLongLong(&number);
        if (!number || !processRuns(pid))
            continue;
        const QString command = processCommand(pid);
        if (command.startsWith(prefix))
            found << QStringLiteral("%1 %2").arg(pid).arg(command);
    }
    return found;
}

} // namespace quorax::test

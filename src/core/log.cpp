#include "core/log.h"

#include "core/text.h"

#include <QDateTime>
#include <QString>
#include <QtGlobal>

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>

namespace quorax {
namespace {

std::mutex& sinkMutex()
{
    static std::mutex m;
    return m;
}

LogSink& sink()
{
    static LogSink s;
    return s;
}

std::string timePrefix()
{
    return QDateTime::currentDateTime().toString(QStringLiteral("yyyy/MM/dd HH:mm:ss ")).toStdString();
}

} // namespace

void logLine(std::string_view line)
{
    std::lock_guard lock(sinkMutex());
    if (sink()) {
        sink()(line);
        return;
    }
    std::string out = timePrefix();
    out.append(line);
    if (out.empty() || out.back() != '\n')
        out.push_back('\n');
    std::fwrite(out.data(), 1, out.size(), stderr);
    std::fflush(stderr);
}

void logf(const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    const std::string line = vstrformat(fmt, args);
    va_end(args);
    logLine(line);
}

void installQtLogHandler()
{
    qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& msg) {
        const char* tag = "[qt] ";
        switch (type) {
        case QtDebugMsg:
        case QtInfoMsg:
            tag = "[qt] ";
            break;
        case QtWarningMsg:
            tag = "[qt] Warnung: ";
            break;
        case QtCriticalMsg:
        case QtFatalMsg:
            tag = "[qt] Fehler: ";
            break;
        }
        logLine(std::string(tag) + msg.toStdString());
    });
}

void setLogSinkForTesting(LogSink s)
{
    std::lock_guard lock(sinkMutex());
    sink() = std::move(s);
}

} // namespace quorax

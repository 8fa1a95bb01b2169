#include "core/log.h"

#include "core/text.h"

#include <QString>
#include <QtGlobal>

#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>
#include <unistd.h>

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
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char buf[32];
    const std::size_t n = std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &local);
    return std::string(buf, n);
}

void writeAll(int fd, const std::string& s)
{
    std::size_t done = 0;
    while (done < s.size()) {
        const ssize_t n = ::write(fd, s.data() + done, s.size() - done);
        if (n <= 0)
            return;
        done += static_cast<std::size_t>(n);
    }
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
    writeAll(STDERR_FILENO, out);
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

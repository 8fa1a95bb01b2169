#include "config/broken_file.h"

#include "platform/files.h"

#include <QDateTime>
#include <QString>

namespace quorax {
namespace {

// More copies of one second than anyone makes by hand; past them something else is wrong.
constexpr int kMaxAttempts = 1000;

} // namespace

std::filesystem::path brokenFileName(const std::filesystem::path& path,
                                     std::chrono::system_clock::time_point when, int attempt)
{
    const qint64 ms = std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
    std::string name =
        platform::pathText(path.filename()) + ".broken-" +
        QDateTime::fromMSecsSinceEpoch(ms).toString(QStringLiteral("yyyyMMdd-HHmmss")).toStdString();
    if (attempt > 1)
        name += "-" + std::to_string(attempt);
    return path.parent_path() / platform::pathFromUtf8(name);
}

Result<std::filesystem::path> setAsideBrokenFile(const std::filesystem::path& path,
                                                 std::chrono::system_clock::time_point when)
{
    for (int attempt = 1; attempt <= kMaxAttempts; ++attempt) {
        const std::filesystem::path target = brokenFileName(path, when, attempt);
        const Result<bool> moved = platform::renameIfAbsent(path, target);
        if (!moved)
            return moved.error();
        if (*moved)
            return target;
    }
    return Error("Kein freier Name für " + platform::pathText(path.filename()) + ".broken-…");
}

} // namespace quorax

#include "platform/app_dir.h"

#include "platform/executable.h"

#include <mutex>

namespace quorax {
namespace {

std::mutex overrideMutex;
std::filesystem::path overrideDir;

} // namespace

std::filesystem::path appDir()
{
    {
        std::lock_guard lock(overrideMutex);
        if (!overrideDir.empty())
            return overrideDir;
    }
    const auto exe = platform::executablePath();
    if (!exe)
        return {};
    return exe->parent_path();
}

std::filesystem::path appFilePath(std::string_view name)
{
    const std::filesystem::path dir = appDir();
    if (dir.empty())
        return std::filesystem::path(name);
    return dir / name;
}

void setAppDirForTesting(std::filesystem::path dir)
{
    std::lock_guard lock(overrideMutex);
    overrideDir = std::move(dir);
}

} // namespace quorax

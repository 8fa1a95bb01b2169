#include "platform/app_dir.h"

#include "platform/executable.h"
#include "platform/user_dirs.h"

#include <mutex>

namespace quorax {
namespace {

std::mutex overrideMutex;
std::filesystem::path overrideDir;

} // namespace

std::filesystem::path appDir()
{
    const auto exe = platform::executablePath();
    if (!exe)
        return {};
    return exe->parent_path();
}

AppDirs appDirsFor(const std::filesystem::path& exeDir)
{
    if (platform::isPortableFolder(exeDir))
        return {exeDir, exeDir, true};
    AppDirs dirs{platform::userConfigDir(), platform::userDataDir(), false};
    // No user folders (no home folder): the executable's folder is the only place left.
    if (dirs.config.empty() || dirs.data.empty())
        return {exeDir, exeDir, true};
    return dirs;
}

AppDirs appDirs()
{
    {
        std::lock_guard lock(overrideMutex);
        if (!overrideDir.empty())
            return {overrideDir, overrideDir, true};
    }
    // The executable's folder and the environment stay as they are while the program runs.
    static const AppDirs dirs = appDirsFor(appDir());
    return dirs;
}

std::filesystem::path appFilePath(std::string_view name)
{
    const AppDirs dirs = appDirs();
    if (dirs.config.empty())
        return std::filesystem::path(name);
    if (!dirs.portable)
        platform::makePrivateDirs(dirs.config);
    return dirs.config / name;
}

std::filesystem::path appDataDir()
{
    const AppDirs dirs = appDirs();
    return dirs.data.empty() ? std::filesystem::path(".") : dirs.data;
}

void setAppDirForTesting(std::filesystem::path dir)
{
    std::lock_guard lock(overrideMutex);
    overrideDir = std::move(dir);
}

} // namespace quorax

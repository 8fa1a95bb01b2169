#include "platform/user_dirs.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string_view>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quorax::platform {
namespace {

constexpr const char* kFolder = "quorax";

std::filesystem::path homeDir()
{
    const char* home = std::getenv("HOME");
    if (!home || !*home) {
        const passwd* pw = ::getpwuid(::getuid());
        home = pw ? pw->pw_dir : nullptr;
    }
    return home && *home ? std::filesystem::path(home) : std::filesystem::path();
}

// $variable/quorax when the variable holds an absolute path, else ~/fallback/quorax.
std::filesystem::path xdgDir(const char* variable, const std::filesystem::path& fallback)
{
    if (const char* value = std::getenv(variable); value && *value == '/')
        return std::filesystem::path(value) / kFolder;
    const std::filesystem::path home = homeDir();
    return home.empty() ? home : home / fallback / kFolder;
}

bool underPackagePrefix(const std::filesystem::path& dir)
{
    const std::filesystem::path normal = dir.lexically_normal();
    for (std::string_view prefix : {"/usr", "/opt"}) {
        const std::filesystem::path p(prefix);
        auto [end, _] = std::mismatch(p.begin(), p.end(), normal.begin(), normal.end());
        if (end == p.end())
            return true;
    }
    return false;
}

} // namespace

std::filesystem::path userConfigDir()
{
    return xdgDir("XDG_CONFIG_HOME", ".config");
}

std::filesystem::path userDataDir()
{
    return xdgDir("XDG_DATA_HOME", std::filesystem::path(".local") / "share");
}

bool isPortableFolder(const std::filesystem::path& dir)
{
    if (dir.empty() || underPackagePrefix(dir))
        return false;
    return ::access(dir.c_str(), W_OK | X_OK) == 0;
}

bool makePrivateDirs(const std::filesystem::path& dir)
{
    std::filesystem::path current;
    for (const auto& part : dir) {
        current /= part;
        if (::mkdir(current.c_str(), 0700) != 0 && errno != EEXIST)
            return false;
    }
    struct stat st
    {};
    return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

} // namespace quorax::platform

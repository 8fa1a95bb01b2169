#include "platform/user_dirs.h"

#include <system_error>

namespace quorax::platform {

// The Windows program is a portable folder: its files always live beside the executable.

std::filesystem::path userConfigDir()
{
    return {};
}

std::filesystem::path userDataDir()
{
    return {};
}

bool isPortableFolder(const std::filesystem::path&)
{
    return true;
}

bool makePrivateDirs(const std::filesystem::path& dir)
{
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    return std::filesystem::is_directory(dir, ec);
}

} // namespace quorax::platform

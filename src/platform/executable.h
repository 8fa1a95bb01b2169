#pragma once

#include <filesystem>
#include <optional>

namespace quorax::platform {

// The running executable's path as the operating system reports it (links are not resolved further);
// none when it cannot be found out.
std::optional<std::filesystem::path> executablePath();

} // namespace quorax::platform

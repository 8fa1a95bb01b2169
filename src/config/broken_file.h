#pragma once

#include "core/error.h"

#include <chrono>
#include <filesystem>

namespace quorax {

// The name a damaged file is kept under: NAME.broken-YYYYMMDD-HHMMSS in its folder, the time in
// local time; attempt 1 is that name, later attempts add "-2", "-3", ….
std::filesystem::path brokenFileName(const std::filesystem::path& path,
                                     std::chrono::system_clock::time_point when, int attempt);

// Moves a file the program cannot read as its own aside under brokenFileName, taking the next
// counter while a name is taken, so that no earlier copy is ever replaced. Returns the new path.
Result<std::filesystem::path>
setAsideBrokenFile(const std::filesystem::path& path,
                   std::chrono::system_clock::time_point when = std::chrono::system_clock::now());

} // namespace quorax

#pragma once

#include <filesystem>
#include <string_view>

namespace quorax {

// The folder of the running executable, where the program keeps its files; empty when the
// executable's path cannot be found out.
std::filesystem::path appDir();

// The file `name` in appDir(), or the bare name (relative to the working directory) when appDir()
// is unknown.
std::filesystem::path appFilePath(std::string_view name);

// Tests point the program's folder to a temporary directory. An empty path restores the default.
void setAppDirForTesting(std::filesystem::path dir);

} // namespace quorax

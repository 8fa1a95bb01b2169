#pragma once

#include <filesystem>
#include <string_view>

namespace quorax {

// The folder of the running executable; empty when the executable's path cannot be found out.
std::filesystem::path appDir();

// Where the program keeps its files. A portable program (the executable's folder is writable and
// not a package's, see platform::isPortableFolder) keeps them all beside the executable; an
// installed one keeps config.json and messages.json in platform::userConfigDir() and its larger
// data in platform::userDataDir().
struct AppDirs
{
    std::filesystem::path config;
    std::filesystem::path data;
    bool portable = true;
};

// The folders for the executable folder `exeDir`.
AppDirs appDirsFor(const std::filesystem::path& exeDir);

// The folders of the running program: appDirsFor(appDir()), or the folder set for tests.
AppDirs appDirs();

// The file `name` in the configuration folder, which is created (readable by the user alone) when
// it does not exist yet; the bare name (relative to the working directory) when no folder is known.
std::filesystem::path appFilePath(std::string_view name);

// The data folder (not created here); "." when no folder is known.
std::filesystem::path appDataDir();

// Tests point the program's folders to a temporary directory (portable). An empty path restores the
// default.
void setAppDirForTesting(std::filesystem::path dir);

} // namespace quorax

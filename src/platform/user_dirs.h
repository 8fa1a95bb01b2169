#pragma once

#include <filesystem>

namespace quorax::platform {

// The user's own folders for the program's files, used when they cannot live beside the executable:
// $XDG_CONFIG_HOME/quorax (default ~/.config/quorax) for the configuration and the conversation,
// $XDG_DATA_HOME/quorax (default ~/.local/share/quorax) for larger data such as the recogniser's
// files. A relative XDG variable is ignored, as the XDG base directory rules ask. Empty where the
// system has no such folders or no home folder is known.
std::filesystem::path userConfigDir();
std::filesystem::path userDataDir();

// Whether the program may keep its files in `dir`, the executable's folder: the user can create
// files there and no package manager owns it (nothing under /usr or /opt, even for root).
bool isPortableFolder(const std::filesystem::path& dir);

// Creates `dir` and its missing parents, each new one readable by the user alone. True when `dir` is
// a folder afterwards.
bool makePrivateDirs(const std::filesystem::path& dir);

} // namespace quorax::platform

#pragma once

// Replacing the running program with a downloaded, already verified new version. The files live in
// the folder of the running executable.

#include "core/error.h"

#include <filesystem>
#include <string_view>

namespace quorax::platform {

#ifdef _WIN32
// The update manifest and the program file on the maker's download server ("/downloads/<name>").
inline constexpr std::string_view kUpdateManifestName = "version_windows.json";
inline constexpr std::string_view kUpdateDownloadName = "quorax.exe";
// The downloaded new program and the previous one while it is moved aside.
inline constexpr std::string_view kUpdateFileName = "quorax_update.exe";
inline constexpr std::string_view kOldProgramName = "quorax_old.exe";
// The swap script (it deletes itself at its end).
inline constexpr std::string_view kUpdaterScriptName = "quorax_updater.bat";
#else
inline constexpr std::string_view kUpdateManifestName = "version_linux.json";
inline constexpr std::string_view kUpdateDownloadName = "quorax-linux-x64";
inline constexpr std::string_view kUpdateFileName = "quorax_update";
inline constexpr std::string_view kOldProgramName = "quorax_old";
#endif

// Hands the new program `update` (beside exe) over, so that it takes exe's place:
// - Windows: writes the updater script beside exe and starts it on its own; once no process named
//   "quorax.exe" runs any more it moves exe aside, moves update into its place, starts it and cleans
//   up. Fails with "Updater-Script konnte nicht geschrieben werden: …" or "… gestartet werden: …";
//   update and the script are then deleted.
// - Linux: keeps the running program as kOldProgramName beside it, makes update executable and renames
//   it over exe (atomic; the running process keeps its own file). The new program is started by
//   startHandedOverProgram at the end of this process. On failure exe is unchanged and update and
//   the kept copy are deleted.
// After success the program ends in order (configuration saved, child processes stopped).
Error handOverUpdate(const std::filesystem::path& exe, const std::filesystem::path& update);

// Whether the new program is started by startHandedOverProgram (Linux) rather than by a script.
bool handOverStartsAtExit();

// Starts the program now at exe in a session of its own, once this process has ended everything else
// (Linux). When it cannot be started, the kept previous program is put back in exe's place, and that is
// started instead. Nothing to do on Windows.
Error startHandedOverProgram(const std::filesystem::path& exe);

} // namespace quorax::platform

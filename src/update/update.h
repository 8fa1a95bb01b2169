#pragma once

// Self-update: once per start the program asks the maker's download server (net/maker_server.h)
// whether a newer build exists, downloads it beside the running program, checks its Ed25519 signature
// (net/release_signature.h) and hands it over to take the running program's place
// (platform/self_update.h); the program then ends in order and the new version starts.

#include "core/bounded_queue.h"
#include "core/error.h"
#include "net/download.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quorax {

// The update manifest ("/downloads/version_windows.json", "/downloads/version_linux.json" here).
struct WindowsVersionInfo
{
    std::int64_t VersionCode = 0; // "versionCode": build number of the offered version
    std::string VersionName;      // "versionName": shown to the user
    std::string DownloadURL;      // "downloadUrl": empty means the default download path
    std::string Signature;        // "signature": Base64 of the Ed25519 signature of the program file
};

inline constexpr std::chrono::milliseconds kUpdateCheckDelay{5000};
inline constexpr std::chrono::milliseconds kManifestLimit{10000};
inline constexpr std::chrono::milliseconds kUpdateDownloadLimit{300000};
inline constexpr std::int64_t kUpdatePiece = 32768;
// A manifest is a few hundred bytes; a longer answer is not one.
inline constexpr std::int64_t kMaxManifestBytes = 64 << 10;
inline constexpr std::int64_t kMaxUpdateBytes = std::int64_t(512) << 20;

// The build number of a version text: the part after the last "." as a decimal number ("0.866" →
// 866); 0 without a point or when that part is not a number.
std::int64_t currentBuildNum(std::string_view appVersion);

// The manifest in an answer's body; none when it is not a JSON object with members of the right types.
// Keys are matched without regard to case; unknown keys are ignored.
std::optional<WindowsVersionInfo> decodeManifest(std::string_view body);

// The manifest's address; t (milliseconds since the epoch) only defeats caches.
std::string manifestUrl(std::int64_t nowMs);
// The program's default download address.
std::string defaultUpdateDownloadUrl();

// Asks the maker's server (10 s at most) whether a build newer than appVersion is offered. Every
// failure (network, time-out, decoding) gives none, silently; the status code is not examined.
std::optional<WindowsVersionInfo> CheckForUpdate(std::string_view appVersion = QUORAX_APP_VERSION,
                                                 DoneSignal* cancel = nullptr);

// Downloads url (https only, status 200 only, 300 s at most, in pieces of at most 32 KiB with the
// fraction announced after each) into path, which is created only once the whole file has been
// received and its signature checked; reports 1 at the end. On failure nothing is left behind.
Error downloadUpdateFile(const std::string& url, const std::filesystem::path& path,
                         std::string_view signature, const ProgressFunc& progress,
                         DoneSignal* cancel = nullptr);

// Downloads the offered program, checks it and hands it over to replace the running one. After
// success the program must end in order (the new version then starts: StartHandedOverUpdate). On
// failure the running program and its folder are as before.
Error PerformUpdate(const WindowsVersionInfo& info, const ProgressFunc& progress,
                    DoneSignal* cancel = nullptr);

// Removes what an earlier update left beside the program: the kept previous program (unless that is
// the one running) and a partial download. Called at start, when the new version has started.
void removeUpdateLeftovers();

// What the update task shows and does.
struct UpdateTaskHooks
{
    // A chat message of role "status".
    std::function<void(const std::string& text)> statusMessage;
    // The chat's status line.
    std::function<void(const std::string& text)> statusLine;
    // The new version is in place: the program ends in order.
    std::function<void()> handedOver;
};

// The update task: removes leftovers, waits 5 seconds (ending early when cancel fires), checks once
// and, when a newer build is offered, announces, downloads and installs it, showing progress and
// failure in the chat. Blocks; run it on a background task.
void RunUpdateTask(const UpdateTaskHooks& hooks, DoneSignal& cancel);

// Called last, when the process has ended everything else: starts the new version when an update
// was handed over to be started here (Linux). Logs a failure.
void StartHandedOverUpdate();

// Tests let the update replace a file of theirs instead of the running test program. An empty path
// restores the running executable.
void setUpdateExecutableForTesting(std::filesystem::path exe);

} // namespace quorax

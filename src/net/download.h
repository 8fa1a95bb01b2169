#pragma once

#include "core/bounded_queue.h"
#include "core/error.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

namespace quorax {

// Receives the fraction done, from 0 to 1.
using ProgressFunc = std::function<void(double)>;

// How long one download may take at most (before scaling for tests).
inline constexpr std::chrono::milliseconds kDownloadLimit = std::chrono::minutes(30);

// Downloads url (https only; redirects only to https) into dest, replacing what dest held, and
// reports the fraction received when the server declared a length. Only a 200 answer is written; the
// file is created when its body begins. A partial file is left for the caller to remove. Ends with
// "Download abgebrochen" when cancel (if given) fires. Blocks its caller.
Error downloadWithProgress(const std::string& url, const std::filesystem::path& dest,
                           const ProgressFunc& progress, DoneSignal* cancel = nullptr,
                           std::chrono::milliseconds limit = kDownloadLimit);

// downloadWithProgress into "<dest>.downloading", renamed to dest when complete; on any failure
// nothing is left behind and dest is untouched.
Error downloadFile(const std::string& url, const std::filesystem::path& dest, const ProgressFunc& progress,
                   DoneSignal* cancel = nullptr, std::chrono::milliseconds limit = kDownloadLimit);

} // namespace quorax

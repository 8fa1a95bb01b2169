#pragma once

#include "core/bounded_queue.h"
#include "core/error.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

namespace quorax {

// Receives the fraction done, from 0 to 1.
using ProgressFunc = std::function<void(double)>;

// How long one download may take at most (before scaling for tests).
inline constexpr std::chrono::milliseconds kDownloadLimit = std::chrono::minutes(30);

// How a download is made; the defaults are those of the recogniser's downloads.
struct DownloadOptions
{
    // Ends the transfer with "Download abgebrochen" when it fires (from any thread).
    DoneSignal* cancel = nullptr;
    // The whole transfer, before scaling for tests.
    std::chrono::milliseconds limit = kDownloadLimit;
    // The most bytes handed on (written, counted for progress) at a time.
    std::int64_t pieceSize = 65536;
    // More bytes than this fail the transfer; negative: no limit.
    std::int64_t maxBytes = -1;
    // downloadFile: checks the complete file under its temporary name; an error fails the download
    // and nothing is left.
    std::function<Error(const std::filesystem::path& file)> verify;
};

// Downloads url (https only; redirects only to https) into dest, replacing what dest held, and
// reports the fraction received when the server declared a length. Only a 200 answer is written; the
// file is created when its body begins. A partial file is left for the caller to remove. Ends with
// "Download abgebrochen" when cancel (if given) fires. Blocks its caller.
Error downloadWithProgress(const std::string& url, const std::filesystem::path& dest,
                           const ProgressFunc& progress, DoneSignal* cancel = nullptr,
                           std::chrono::milliseconds limit = kDownloadLimit);
Error downloadWithProgress(const std::string& url, const std::filesystem::path& dest,
                           const ProgressFunc& progress, const DownloadOptions& options);

// downloadWithProgress into "<dest>.downloading", checked by options.verify and renamed to dest when
// complete; on any failure nothing is left behind and dest is untouched.
Error downloadFile(const std::string& url, const std::filesystem::path& dest, const ProgressFunc& progress,
                   DoneSignal* cancel = nullptr, std::chrono::milliseconds limit = kDownloadLimit);
Error downloadFile(const std::string& url, const std::filesystem::path& dest, const ProgressFunc& progress,
                   const DownloadOptions& options);

} // namespace quorax

#pragma once

#include "core/error.h"
#include "stt/stt_local.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

struct zip;

namespace quorax {

// Installing the recogniser: whether its programs and a model are present, and downloading them into
// sttDir(). The operations block their caller: call them on a background task.

// Receives the fraction done, from 0 to 1.
using ProgressFunc = std::function<void(double)>;

// The program archive on the maker's download server, and under this name in a temporary folder
// while it is unpacked.
extern const char* const kWhisperArchiveName; // "whisper-bin-linux-x64.zip"

// The most one archive entry may expand to; a larger entry fails the installation.
inline constexpr std::uint64_t kMaxZipEntryBytes = std::uint64_t(512) << 20;

struct WhisperPresence
{
    bool programPresent = false;
    bool modelPresent = false;
};

// Whether a recogniser program and a model (not counting the medium model) are in sttDir().
WhisperPresence WhisperStatus();

// Whether speech can be recognised: a server accepts connections on the port, or a program and a
// model are present.
bool WhisperReady();

// Downloads url (https only) into dest, replacing what dest held, and reports the fraction received
// when the server declared a length. A partial file is left for the caller to remove.
Error downloadWithProgress(const std::string& url, const std::filesystem::path& dest,
                           const ProgressFunc& progress);

// Downloads the program archive and installs its programs and shared libraries into sttDir().
Error DownloadWhisperExe(const ProgressFunc& progress);

// Writes entry `index` of the archive to dest: the content goes to a new file beside dest, which
// replaces dest only when it is complete. Fails for an entry larger than kMaxZipEntryBytes.
Error extractZipEntry(zip* archive, std::uint64_t index, const std::filesystem::path& dest);

// Downloads the standard model "ggml-small.bin" into sttDir().
Error DownloadWhisperModel(const ProgressFunc& progress);

// Downloads one model of sttModelTable() into sttDir() under its file name.
Error DownloadSTTModel(const STTModelDef& row, const ProgressFunc& progress);

} // namespace quorax

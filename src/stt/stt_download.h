#pragma once

#include "core/error.h"
#include "net/download.h"
#include "stt/whisper_files.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

struct zip;

namespace quorax {

class LocalRecogniser;

// Installing the recogniser: whether its programs and a model are present, and downloading them into
// sttDir(). The operations block their caller: call them on a background task. A download ends,
// leaving nothing behind, when its cancel signal (if given) fires.

// The most one archive entry may expand to; a larger entry fails the installation.
inline constexpr std::uint64_t kMaxZipEntryBytes = std::uint64_t(512) << 20;

struct WhisperPresence
{
    bool programPresent = false;
    bool modelPresent = false;
};

// Whether a recogniser program and a model (not counting the medium model) are in sttDir().
WhisperPresence WhisperStatus();

// Whether speech can be recognised: the recogniser's server is ready, or a program and a model are
// present. Without a recogniser only the files count.
bool WhisperReady(const LocalRecogniser* recogniser);

// Downloads the program archive and installs its programs and shared libraries into sttDir().
Error DownloadWhisperExe(const ProgressFunc& progress, DoneSignal* cancel = nullptr);

// Writes entry `index` of the archive to dest: the content goes to a new file beside dest, which
// replaces dest only when it is complete. Fails for an entry larger than kMaxZipEntryBytes.
Error extractZipEntry(zip* archive, std::uint64_t index, const std::filesystem::path& dest);

// Downloads the standard model "ggml-small.bin" into sttDir().
Error DownloadWhisperModel(const ProgressFunc& progress, DoneSignal* cancel = nullptr);

// Downloads one model of sttModelTable() into sttDir() under its file name.
Error DownloadSTTModel(const STTModelDef& row, const ProgressFunc& progress, DoneSignal* cancel = nullptr);

} // namespace quorax

#pragma once

// The system's own speech: the local synthesiser that speaks when no server voice is at hand, its
// voices, and the system's recogniser where there is one.

#include "core/error.h"
#include "platform/process.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace quorax::platform {

// A local synthesiser at work. With wavOutput its standard output carries the speech as a WAV stream
// (16-bit PCM, the data size possibly "unknown") for the caller to play; without, the process speaks
// by itself and ends when it is done. Killing the process stops the speech.
struct LocalSpeech
{
    std::shared_ptr<ChildProcess> process;
    bool wavOutput = false;
};

// Starts speaking text with the local voice named voiceName (empty: the default voice). sample marks
// the voice test, which speaks the system's own sample where it has one.
Result<LocalSpeech> startLocalSpeech(const std::string& text, const std::string& voiceName, bool sample);

// The installed local voices, those for German first; empty when they cannot be listed.
std::vector<std::string> listLocalVoices();

// Whether this system has a speech recogniser of its own.
bool hasSystemRecogniser();
// The phrase recognised in the WAV file, trimmed; an error after limit.
Result<std::string> recogniseWithSystem(const std::filesystem::path& wav,
                                        std::chrono::milliseconds limit = std::chrono::seconds(10));

} // namespace quorax::platform

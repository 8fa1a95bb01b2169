#pragma once

// The system's own voices and recogniser on Windows, driven through PowerShell run hidden.

#include "core/error.h"
#include "platform/process.h"
#include "platform/system_speech.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace quorax::platform {

// Starts speaking text with the named system voice (empty: the default voice). The process speaks by
// itself; wait for it, or kill it to stop.
Result<std::shared_ptr<ChildProcess>> startSystemSpeech(const std::string& text,
                                                        const std::string& voiceName);
// The sample sentence of the voice test.
Result<std::shared_ptr<ChildProcess>> startSystemTestVoice(const std::string& voiceName);
// The installed voices' names; empty when they cannot be listed.
std::vector<std::string> listSystemVoices();
// recogniseWithSystem (platform/system_speech.h) answers "SAPI Timeout (>10s)" after its limit.

// The arguments of powershell.exe for a script.
std::vector<std::string> powerShellArgs(const std::string& script);

} // namespace quorax::platform

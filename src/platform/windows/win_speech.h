#pragma once

// MP3 playback through MCI command strings.

#include <string>

namespace quorax::platform {

// Sends one MCI command string without a return buffer or notification window; the MCI error code
// (0 for success).
unsigned long mciSend(const std::string& command);
// The same with the command's answer text (for "status" queries).
unsigned long mciSend(const std::string& command, std::string& answer);

} // namespace quorax::platform

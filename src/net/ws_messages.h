#pragma once

#include "net/desktop_protocol.h"
#include "platform/platform_facts.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorax {

// An inbound text message of the agent server. Absent keys leave the zero value.
struct WSMessage
{
    std::string Type;
    std::string Message;
    std::string Event;
    std::string Data;
    bool Highlight = false;
    bool Intermediate = false;
    std::string Text;
    std::int64_t DurationMs = 0;
    std::int64_t InputTokens = 0;
    std::int64_t OutputTokens = 0;
    std::int64_t TotalTokens = 0;
    std::int64_t Steps = 0;
    // The command of a "desktop_command" message (its "text" is also Text above).
    DesktopCommand Command;

    bool operator==(const WSMessage&) const = default;
};

// Decodes one inbound text message. Keys match without regard to letter case, unknown keys are
// ignored, null leaves the zero value. None when the text is not a JSON object or a known key has a
// value of the wrong type.
std::optional<WSMessage> decodeWSMessage(std::string_view text);

// Outbound messages: compact JSON, keys in alphabetical order, every value a string but the register
// message's "platform".
// platform: the system's facts, sent as the object "platform" (see encodePlatformFacts); without
// them the message is the plain one: client_type, token and type.
std::string encodeRegister(std::string_view token,
                           const std::optional<platform::PlatformFacts>& platform = std::nullopt);
std::string encodeTask(std::string_view text, std::string_view token);
std::string encodeStop(std::string_view agentId, std::string_view token);

// The system's facts as one compact JSON object, its keys in this order: "os", "os_name",
// "os_version", "session", "desktop", "backend", "shell", "locale", "keyboard" (strings, empty where
// unknown) and "monitors", an array of {"name", "x", "y", "width", "height", "primary", "scale"},
// the primary monitor first, x and y relative to its top-left corner, scale in percent.
std::string encodePlatformFacts(const platform::PlatformFacts& facts);

// The WebSocket address for what the user typed: trimmed, "wss://" in front when no scheme is given,
// "/ws" behind when there is no path.
std::string serverToURL(std::string_view input);
// The address shown in the settings field: scheme and a final "/ws" removed.
std::string urlToHost(std::string_view url);
// The address dialled for a configured one: "https://" becomes "wss://", "http://" becomes "ws://".
std::string dialURL(std::string_view url);

} // namespace quorax

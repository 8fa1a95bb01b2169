#pragma once

#include <chrono>
#include <string>

namespace quorax {

// Roles of chat messages. Rendering treats every role other than user and status as the agent's.
inline constexpr const char* kRoleUser = "user";
inline constexpr const char* kRoleQuorax = "quorax";
inline constexpr const char* kRoleStatus = "status";

using MessageRole = std::string;
using MessageTime = std::chrono::sys_time<std::chrono::milliseconds>;

// One message of the conversation. Time is an instant with millisecond precision; it is shown in the
// local time zone.
struct ChatMessage
{
    MessageRole Role;
    std::string Text;
    MessageTime Time{};

    bool operator==(const ChatMessage&) const = default;
};

inline MessageTime messageTimeNow()
{
    return std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now());
}

} // namespace quorax

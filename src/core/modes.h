#pragma once

namespace quorax {

// The state of the server connection as the chat shows it.
enum class ConnectionState
{
    Disconnected,
    Connecting,
    Connected,
};

// What the avatar shows: idle (ready, also while transcribing or without connection), speaking while
// the agent's answer comes in, listening while the voice dialog waits for an utterance.
enum class AvatarMode
{
    Idle = 0,
    Speaking = 1,
    Listening = 2,
};

} // namespace quorax

#pragma once

// What the agent server's messages mean to this program. Every message type the program reads has one
// row in a table (agent_events.cpp) that turns the message into one of the events below; the
// application acts on events and never looks at message types or text markers itself.

#include "net/ws_messages.h"

#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace quorax::agent {

// "status", highlighted, starting with "⏳": what the agent is doing now, for the status line.
struct Progress
{
    std::string text;
};
// "status", highlighted and intermediate: the agent thinking aloud (shown in debug mode).
struct Thought
{
    std::string text;
};
// "status", highlighted: the next piece of the answer.
struct AnswerText
{
    std::string text;
};
// "status" starting with "❌" or "⚠": a problem the user should see.
struct Notice
{
    std::string text;
};
// Any other "status": detail for debug mode.
struct DebugNote
{
    std::string text;
};
// "llm_stats": the statistics line of the finished turn.
struct Stats
{
    std::string line;
};
// "error": the server failed the task.
struct ServerError
{
    std::string message;
};
// "agent_event" "started" and "finished".
struct Started
{};
struct Finished
{};
// "wakeword_result": the server's check of an utterance for the wake word.
struct WakeWord
{
    std::string text;
    bool detected = false;
};
// "voice_transcript": the server's transcript of dictation.
struct VoiceTranscript
{
    std::string text;
};
// "desktop_command": a command for the desktop.
struct Command
{
    DesktopCommand command;
};

using Event = std::variant<Progress, Thought, AnswerText, Notice, DebugNote, Stats, ServerError, Started,
                           Finished, WakeWord, VoiceTranscript, Command>;

// The event of a message, or none for a message that asks nothing of the program: "ping", "cpu", a
// status without text, an "agent_event" of another kind and any type the program does not know.
std::optional<Event> interpret(const WSMessage& message);

// A keep-alive of the connection ("ping"), which nothing above the connection sees.
bool isKeepAlive(const WSMessage& message);

// Whether the client hands the message to a handler of its own ("wakeword_result",
// "voice_transcript", "desktop_command") rather than to OnMessage.
bool hasOwnHandler(const WSMessage& message);

// The statistics line of an "llm_stats" message: "⏱ 12.3s · 1000 → 200 Tokens · 3 Schritte".
std::string statsLine(const WSMessage& m);

} // namespace quorax::agent

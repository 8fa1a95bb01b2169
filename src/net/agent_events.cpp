#include "net/agent_events.h"

#include "core/text.h"

#include <iterator>

namespace quorax::agent {

namespace {

constexpr std::string_view kHourglass = "\xE2\x8F\xB3";
constexpr std::string_view kCross = "\xE2\x9D\x8C";
constexpr std::string_view kWarning = "\xE2\x9A\xA0";

using Interpreter = std::optional<Event> (*)(const WSMessage& m);

std::optional<Event> nothing(const WSMessage&)
{
    return std::nullopt;
}

std::optional<Event> status(const WSMessage& m)
{
    if (m.Message.empty())
        return std::nullopt;
    if (m.Highlight && m.Message.starts_with(kHourglass))
        return Progress{m.Message};
    if (m.Highlight && m.Intermediate)
        return Thought{m.Message};
    if (m.Highlight)
        return AnswerText{m.Message};
    if (m.Message.starts_with(kCross) || m.Message.starts_with(kWarning))
        return Notice{m.Message};
    return DebugNote{m.Message};
}

std::optional<Event> error(const WSMessage& m)
{
    return ServerError{m.Message};
}

std::optional<Event> stats(const WSMessage& m)
{
    return Stats{statsLine(m)};
}

std::optional<Event> agentEvent(const WSMessage& m)
{
    if (m.Event == "started")
        return Started{};
    if (m.Event == "finished")
        return Finished{};
    return std::nullopt;
}

std::optional<Event> wakeWord(const WSMessage& m)
{
    // The server says "true" in data; older servers set highlight.
    return WakeWord{m.Text, m.Data == "true" || m.Highlight};
}

std::optional<Event> transcript(const WSMessage& m)
{
    return VoiceTranscript{m.Text};
}

std::optional<Event> command(const WSMessage& m)
{
    return Command{m.Command};
}

struct MessageType
{
    std::string_view type;
    Interpreter interpret;
    bool ownHandler; // the client hands it to a handler of its own, not to OnMessage
};

constexpr MessageType kTypes[] = {
    {"status", status, false},
    {"error", error, false},
    {"llm_stats", stats, false},
    {"agent_event", agentEvent, false},
    {"wakeword_result", wakeWord, true},
    {"voice_transcript", transcript, true},
    {"desktop_command", command, true},
    {"ping", nothing, false},
    {"cpu", nothing, false},
};

const MessageType* typeOf(const WSMessage& message)
{
    for (const MessageType& t : kTypes)
        if (t.type == message.Type)
            return &t;
    return nullptr;
}

} // namespace

std::optional<Event> interpret(const WSMessage& message)
{
    const MessageType* t = typeOf(message);
    return t ? t->interpret(message) : std::nullopt;
}

bool hasOwnHandler(const WSMessage& message)
{
    const MessageType* t = typeOf(message);
    return t && t->ownHandler;
}

bool isKeepAlive(const WSMessage& message)
{
    return message.Type == "ping";
}

std::string statsLine(const WSMessage& m)
{
    std::string line = strformat("⏱ %.1fs", static_cast<double>(m.DurationMs) / 1000.0);
    if (m.TotalTokens > 0)
        line += strformat(" · %lld → %lld Tokens", static_cast<long long>(m.InputTokens),
                          static_cast<long long>(m.OutputTokens));
    if (m.Steps > 0)
        line +=
            strformat(" · %lld %s", static_cast<long long>(m.Steps), m.Steps == 1 ? "Schritt" : "Schritte");
    return line;
}

} // namespace quorax::agent

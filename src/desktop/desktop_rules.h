#pragma once

// The user's rules over desktop commands: which kinds run, which are asked for and which are refused,
// and the questions that "ask" puts to the user.

#include "config/config.h"
#include "core/bounded_queue.h"
#include "net/desktop_protocol.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace quorax {

// The kind of rule that governs an action; none for actions no rule governs ("wait", unknown ones).
std::optional<RuleKind> ruleKindOf(std::string_view action);
// The kind's German name, as the settings list it: "Shell-Befehle".
std::string_view ruleKindName(RuleKind kind);

// The answer to a command of a forbidden kind: "Vom Benutzer nicht erlaubt: Shell-Befehle".
std::string deniedError(RuleKind kind);
// The answer to a command the user refused, or left unanswered.
inline constexpr const char* kRefusedByUserError = "Vom Benutzer abgelehnt";

// How long a question waits for the user; no answer counts as a refusal.
inline constexpr std::chrono::milliseconds kQuestionTime{60000};

// What the agent wants, in plain German, for the confirmation window:
// "Quorax möchte einen Shell-Befehl ausführen: ls -l".
std::string questionText(const DesktopCommand& cmd);
// The question in a few spoken words: "Darf ich einen Shell-Befehl ausführen? Ja oder nein?"
std::string spokenQuestion(RuleKind kind);

enum class QuestionAnswer
{
    Allow,        // this command
    AllowSession, // this and every later command of its kind until the program ends
    Refuse,
};

// A spoken reply as an answer: "ja" (also "ja bitte", "okay", "erlauben") allows, "nein" ("nein
// danke", "ablehnen", "stopp") refuses; anything else is no answer.
std::optional<QuestionAnswer> spokenAnswer(std::string_view transcript);

struct DesktopQuestion
{
    std::uint64_t Id = 0;
    RuleKind Kind = RuleKind::Shell;
    std::string Text;   // questionText
    std::string Spoken; // spokenQuestion
    std::chrono::steady_clock::time_point Deadline;
};

// The decision over one command: whether it runs, the log's decision ("allowed", "asked", "refused",
// "cancelled") and, when it does not run, the error that answers it.
struct RuleVerdict
{
    bool Run = true;
    std::string Decision;
    std::string Error;
};

// Applies the rules in force to each desktop command before it runs. A command of an asked kind waits
// on its own thread (it keeps its place among the running commands) until the user answers, the
// question's time is up or its cancel signal fires (the user's stop, the program's end). While any
// question waits, mouse and keyboard commands wait too, so that the agent cannot answer the question
// itself or type into its window. All operations may be called from any thread.
class DesktopPermissions
{
public:
    struct Hooks
    {
        // The rules in force; read for every command.
        std::function<DesktopRules()> rules;
        // Shows a new question; must not block.
        std::function<void(const DesktopQuestion&)> ask;
        // A question that ask showed no longer waits (answered, timed out or cancelled).
        std::function<void(std::uint64_t id)> withdraw;
    };

    explicit DesktopPermissions(Hooks hooks, std::chrono::milliseconds answerTime = kQuestionTime);
    DesktopPermissions(const DesktopPermissions&) = delete;
    DesktopPermissions& operator=(const DesktopPermissions&) = delete;

    // Decides over cmd; blocks while the user is asked. A fired cancel gives the decision "cancelled"
    // with an empty error: the caller answers with the reason it knows.
    RuleVerdict decide(const DesktopCommand& cmd, DoneSignal* cancel);

    // Answers a waiting question; false when it no longer waits. AllowSession also lets every other
    // waiting question of its kind run.
    bool answer(std::uint64_t id, QuestionAnswer answer);
    // The oldest question still waiting for its answer, if any, and how many wait.
    std::optional<DesktopQuestion> firstQuestion() const;
    std::size_t questionsWaiting() const;
    // Forgets "Immer erlauben (diese Sitzung)" for every kind.
    void forgetSessionAllowances();

private:
    struct Waiting
    {
        DesktopQuestion question;
        std::optional<QuestionAnswer> answer;
    };
    RuleVerdict ask(const DesktopCommand& cmd, RuleKind kind, DoneSignal* cancel);
    bool waitWhileAsking(DoneSignal* cancel);

    const Hooks m_hooks;
    const std::chrono::milliseconds m_answerTime;
    mutable std::mutex m_mu;
    std::condition_variable m_changed;
    std::uint64_t m_nextId = 0;
    std::vector<Waiting> m_waiting; // oldest first
    std::set<RuleKind> m_sessionAllowed;
};

} // namespace quorax

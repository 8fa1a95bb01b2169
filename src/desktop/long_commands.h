#pragma once

#include "net/desktop_protocol.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace quorax {

// The agent's commands that have been running for a while, as one line for the user: "⏳ Shell-Befehl
// läuft seit 1 min: make -j2". Shown from kShowAfter on and then changed once a minute at most, so
// that whoever shows it needs a timer only while a command runs. All operations may be called from
// any thread.
class LongCommands
{
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds kShowAfter{10};
    // A shell command is shown with at most this many characters.
    static constexpr std::size_t kCommandShown = 60;

    // now replaces the steady clock (tests).
    explicit LongCommands(std::function<Clock::time_point()> now = {});

    // A command begins; returns its ticket for end().
    std::uint64_t begin(const DesktopCommand& cmd);
    void end(std::uint64_t ticket);

    // The line for the longest-running command, empty while none has run kShowAfter.
    std::string text() const;
    // When text() changes next by time alone; Clock::time_point::max() while nothing runs.
    Clock::time_point nextChange() const;

private:
    struct Running
    {
        Clock::time_point since;
        std::string what;   // "Shell-Befehl", "Desktop-Befehl type_text"
        std::string detail; // ": " and the shortened shell command, or nothing
    };
    Clock::time_point now() const { return m_now ? m_now() : Clock::now(); }

    const std::function<Clock::time_point()> m_now;
    mutable std::mutex m_mu; // m_running, m_next
    std::map<std::uint64_t, Running> m_running;
    std::uint64_t m_next = 0;
};

} // namespace quorax

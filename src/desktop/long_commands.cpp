#include "desktop/long_commands.h"

#include "core/text.h"
#include "core/timing.h"

#include <algorithm>

namespace quorax {

namespace {

using namespace std::chrono_literals;

// The waits of the line, shortened in tests; the line names them unscaled.
std::chrono::milliseconds showAfter()
{
    return scaled(LongCommands::kShowAfter);
}
std::chrono::milliseconds minute()
{
    return std::max(scaled(1min), std::chrono::milliseconds(1));
}

// The first kCommandShown characters of a command on one line, "…" where it was cut.
std::string shortCommand(const std::string& cmd, std::size_t characters)
{
    std::string line = trimSpace(cmd);
    std::replace_if(
        line.begin(), line.end(), [](char c) { return c == '\n' || c == '\r' || c == '\t'; }, ' ');
    if (utf8Length(line) <= characters)
        return line;
    std::size_t at = 0;
    for (std::size_t n = 0; n < characters && at < line.size(); ++n) {
        char32_t cp;
        const std::size_t len = decodeUtf8(line, at, cp);
        at += len > 0 ? len : 1;
    }
    return line.substr(0, at) + "…";
}

} // namespace

LongCommands::LongCommands(std::function<Clock::time_point()> now) : m_now(std::move(now)) {}

std::uint64_t LongCommands::begin(const DesktopCommand& cmd)
{
    Running r{now(), {}, {}};
    if (cmd.Action == "shell_exec") {
        r.what = "Shell-Befehl";
        r.detail = ": " + shortCommand(cmd.Cmd, kCommandShown);
    } else {
        r.what = "Desktop-Befehl " + shortCommand(cmd.Action, kCommandShown);
    }
    std::lock_guard lock(m_mu);
    m_running.emplace(++m_next, std::move(r));
    return m_next;
}

void LongCommands::end(std::uint64_t ticket)
{
    std::lock_guard lock(m_mu);
    m_running.erase(ticket);
}

std::string LongCommands::text() const
{
    const Clock::time_point t = now();
    std::lock_guard lock(m_mu);
    const auto oldest =
        std::min_element(m_running.begin(), m_running.end(),
                         [](const auto& a, const auto& b) { return a.second.since < b.second.since; });
    if (oldest == m_running.end() || t - oldest->second.since < showAfter())
        return {};
    const auto minutes = (t - oldest->second.since) / minute();
    const std::string since =
        minutes < 1 ? std::to_string(kShowAfter.count()) + " s" : std::to_string(minutes) + " min";
    std::string line = "⏳ " + oldest->second.what + " läuft seit " + since + oldest->second.detail;
    const std::size_t others = static_cast<std::size_t>(std::count_if(
                                   m_running.begin(), m_running.end(),
                                   [&](const auto& r) { return t - r.second.since >= showAfter(); })) -
                               1;
    if (others > 0)
        line += " (+" + std::to_string(others) + " weitere)";
    return line;
}

LongCommands::Clock::time_point LongCommands::nextChange() const
{
    const Clock::time_point t = now();
    std::lock_guard lock(m_mu);
    Clock::time_point next = Clock::time_point::max();
    for (const auto& [ticket, r] : m_running) {
        const Clock::duration ran = t - r.since;
        // Shown after kShowAfter, then each full minute.
        Clock::time_point change;
        if (ran < showAfter())
            change = r.since + showAfter();
        else
            change = r.since + (ran / minute() + 1) * minute();
        next = std::min(next, change);
    }
    return next;
}

} // namespace quorax

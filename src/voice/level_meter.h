#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace quorax {

// Turns the microphone level into the status line "🎤 " followed by one "█" per 100 of level, at
// most 20. Levels arrive a hundred times a second on the capture thread; the text is handed on at
// most once per refresh interval, and only when it differs from the text handed on last, so a
// steady level costs the receiver nothing.
class LevelMeter
{
public:
    using Show = std::function<void(const std::string&)>;
    // Milliseconds of a monotonic clock.
    using Clock = std::function<std::int64_t()>;

    static constexpr std::chrono::milliseconds kRefresh{50};

    explicit LevelMeter(Show show, Clock clock = {});

    // The meter's text for a level.
    static std::string text(double level);

    // A level from the capture thread; calls show() on this thread when the text is due.
    void level(double level);
    // Something else took the status line: the next due level is shown even if its text is the same.
    void reset();

private:
    Show m_show;
    Clock m_clock;
    std::atomic<std::int64_t> m_shownAt{INT64_MIN / 2};
    std::atomic<int> m_shownBars{-1};
};

} // namespace quorax

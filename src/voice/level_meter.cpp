#include "voice/level_meter.h"

#include <algorithm>

namespace quorax {
namespace {

int barsOf(double level)
{
    return std::clamp(static_cast<int>(level / 100), 0, 20);
}

std::int64_t steadyMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

LevelMeter::LevelMeter(Show show, Clock clock)
    : m_show(std::move(show)), m_clock(clock ? std::move(clock) : Clock(steadyMs))
{}

std::string LevelMeter::text(double level)
{
    std::string meter = "🎤 ";
    for (int i = barsOf(level); i > 0; --i)
        meter += "█";
    return meter;
}

void LevelMeter::level(double level)
{
    const std::int64_t now = m_clock();
    std::int64_t shownAt = m_shownAt.load();
    if (now - shownAt < kRefresh.count())
        return;
    const int bars = barsOf(level);
    if (bars == m_shownBars.load())
        return;
    if (!m_shownAt.compare_exchange_strong(shownAt, now))
        return;
    m_shownBars = bars;
    m_show(text(level));
}

void LevelMeter::reset()
{
    m_shownBars = -1;
}

} // namespace quorax

#include "core/timing.h"

#include <atomic>
#include <cmath>

namespace quorax {
namespace {
std::atomic<double> g_scale{1.0};
}

std::chrono::milliseconds scaled(std::chrono::milliseconds duration)
{
    const double factor = g_scale.load(std::memory_order_relaxed);
    if (factor == 1.0)
        return duration;
    return std::chrono::milliseconds(static_cast<std::int64_t>(std::llround(duration.count() * factor)));
}

void setTimeScaleForTesting(double factor)
{
    g_scale.store(factor);
}

double timeScale()
{
    return g_scale.load();
}

} // namespace quorax

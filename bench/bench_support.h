#pragma once

// Pieces the benchmarks share: the summary of a series of timings, and running the event loop until
// something holds.
#include <QCoreApplication>
#include <QElapsedTimer>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace quorax::bench {

// Prints the median, 90th percentile, minimum and maximum of values (milliseconds), or that there
// were none; unit names what one value is ("runs", "turns").
inline void reportTimes(const char* what, std::vector<double> values, const char* unit = "runs")
{
    if (values.empty()) {
        std::printf("%-34s no samples\n", what);
        return;
    }
    std::sort(values.begin(), values.end());
    const auto at = [&](double q) { return values[std::size_t(q * double(values.size() - 1) + 0.5)]; };
    std::printf("%-34s median %7.2f ms   p90 %7.2f ms   min %7.2f   max %7.2f   (%zu %s)\n", what, at(0.5),
                at(0.9), values.front(), values.back(), values.size(), unit);
}

// Runs the event loop until done() holds or limitMs has passed; false on the limit. Objects whose
// deletion was deferred are deleted too, as the application's own event loop would.
template <typename Done>
bool runUntil(Done done, int limitMs)
{
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > limitMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    return true;
}

} // namespace quorax::bench

#pragma once

// Message times for chat tests: local wall-clock times, and a clock that stands still.

#include "core/chat_message.h"

#include <QDate>
#include <QDateTime>
#include <QTime>

#include <atomic>
#include <chrono>
#include <functional>

namespace quorax::test {

inline MessageTime localTime(int y, int mo, int d, int h, int mi, int s, int ms)
{
    const QDateTime t(QDate(y, mo, d), QTime(h, mi, s, ms), Qt::LocalTime);
    return MessageTime(std::chrono::milliseconds(t.toMSecsSinceEpoch()));
}

// A clock that stands still until the test moves it; readable from any thread.
struct FakeClock
{
    std::atomic<MessageTime> now{localTime(2026, 12, 14, 9, 5, 0, 0)};
    std::function<MessageTime()> fn()
    {
        return [this] { return now.load(); };
    }
    template <typename Duration>
    void advance(Duration step)
    {
        now.store(now.load() + step);
    }
};

} // namespace quorax::test

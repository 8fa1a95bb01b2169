#pragma once

#include <QCoreApplication>

#include <future>

namespace quorax::test {

// Runs a blocking call on another thread while the test thread keeps its event loop going, so that
// servers living on the test thread can answer it.
template <typename Fn>
auto offThread(Fn&& fn)
{
    auto future = std::async(std::launch::async, std::forward<Fn>(fn));
    while (future.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    return future.get();
}

} // namespace quorax::test

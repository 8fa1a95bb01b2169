#include "core/task_runner.h"

#include <QtTest>

#include <atomic>
#include <chrono>
#include <fstream>
#include <stdexcept>
#include <string>
#include <sys/resource.h>

using namespace quorax;
using namespace std::chrono_literals;

namespace {

// A gate the test opens when the tasks may end.
struct Gate
{
    DoneSignal open;
    std::atomic<int> entered{0};
};

// The address space this process has mapped, in bytes.
rlim_t mappedBytes()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmSize:", 0) == 0)
            return static_cast<rlim_t>(std::stoull(line.substr(7))) * 1024;
    return 0;
}

} // namespace

class TstTaskRunner : public QObject
{
    Q_OBJECT

private slots:
    // A task for which the system gives no thread is refused as such, not as a full lane, and the
    // runner goes on once threads can be made again. First of the tests: no ended thread has left a
    // stack behind that a new one could take without asking the system.
    void noThreadIsRefusedAsSuch()
    {
        TaskRunner runner;
        rlimit old{};
        QCOMPARE(getrlimit(RLIMIT_AS, &old), 0);
        const rlim_t mapped = mappedBytes();
        QVERIFY(mapped > 0);
        // Room for small allocations, none for a thread's stack.
        rlimit tight = old;
        tight.rlim_cur = mapped + 256 * 1024;
        QCOMPARE(setrlimit(RLIMIT_AS, &tight), 0);
        const StartedTask t = runner.start([](DoneSignal&) {}, "desktop", 32);
        QCOMPARE(setrlimit(RLIMIT_AS, &old), 0);
        QCOMPARE(t.refusal, TaskRefusal::NoThread);
        QVERIFY(!t.cancel);
        QCOMPARE(runner.running("desktop"), std::size_t(0));
        std::atomic<bool> ran{false};
        QVERIFY(runner.start([&](DoneSignal&) { ran = true; }, "desktop", 32));
        QTRY_VERIFY(ran.load());
        QVERIFY(runner.shutdown(5s));
    }

    // A limited lane refuses what goes beyond its limit at once, other lanes are not affected, and a
    // place that frees up can be taken again.
    void laneLimit()
    {
        TaskRunner runner;
        Gate gate;
        int started = 0, refused = 0;
        for (int i = 0; i < 40; ++i) {
            const StartedTask t = runner.start(
                [&](DoneSignal&) {
                    ++gate.entered;
                    gate.open.wait();
                },
                "desktop", 32);
            if (t) {
                ++started;
            } else {
                QCOMPARE(t.refusal, TaskRefusal::LaneFull);
                QVERIFY(!t.cancel);
                ++refused;
            }
        }
        QCOMPARE(started, 32);
        QCOMPARE(refused, 8);
        QTRY_COMPARE(gate.entered.load(), 32);
        QCOMPARE(runner.running("desktop"), std::size_t(32));

        // Another lane and unlimited tasks still start.
        std::atomic<bool> other{false};
        QVERIFY(runner.start([&](DoneSignal&) { other = true; }, "speech", 1));
        QTRY_VERIFY(other.load());

        gate.open.fire();
        QVERIFY(runner.waitIdle(5s));
        QCOMPARE(runner.running(), std::size_t(0));
        QCOMPARE(runner.running("desktop"), std::size_t(0));
        QVERIFY(runner.start([](DoneSignal&) {}, "desktop", 32));
        QVERIFY(runner.shutdown(5s));
    }

    // Shutdown refuses new work, fires every cancel signal (listeners included) and waits for the
    // tasks; a task that ignores its signal makes it report failure after the wait.
    void shutdownCancelsAndWaits()
    {
        TaskRunner runner;
        std::atomic<int> cancelled{0};
        std::atomic<int> listening{0};
        std::atomic<bool> listenerRan{false};
        for (int i = 0; i < 3; ++i) {
            QVERIFY(runner.start([&](DoneSignal& cancel) {
                const int sub = cancel.subscribe([&] { listenerRan = true; });
                ++listening;
                cancel.wait();
                cancel.unsubscribe(sub);
                ++cancelled;
            }));
        }
        QTRY_COMPARE(listening.load(), 3);
        QCOMPARE(runner.running(), std::size_t(3));
        const auto begin = std::chrono::steady_clock::now();
        QVERIFY(runner.shutdown(5s));
        QVERIFY(std::chrono::steady_clock::now() - begin < 2s);
        QCOMPARE(cancelled.load(), 3);
        QVERIFY(listenerRan.load());
        QVERIFY(!runner.accepting());

        const StartedTask late = runner.start([](DoneSignal&) {});
        QVERIFY(!late);
        QCOMPARE(late.refusal, TaskRefusal::Closed);
    }

    void shutdownTimesOutOnStubbornTask()
    {
        Gate gate;
        {
            TaskRunner runner;
            QVERIFY(runner.start([&](DoneSignal&) {
                ++gate.entered;
                gate.open.wait(); // does not listen to its cancel signal
            }));
            QTRY_COMPARE(gate.entered.load(), 1);
            const auto begin = std::chrono::steady_clock::now();
            QVERIFY(!runner.shutdown(100ms));
            QVERIFY(std::chrono::steady_clock::now() - begin >= 100ms);
            QCOMPARE(runner.running(), std::size_t(1));
            gate.open.fire();
            // The destructor waits for it.
        }
    }

    // Tasks may start tasks; an exception ends only its own task; what a task holds is released
    // before it counts as ended.
    void nestedTasksAndExceptions()
    {
        TaskRunner runner;
        std::atomic<int> inner{0};
        QVERIFY(runner.start([&](DoneSignal&) {
            for (int i = 0; i < 5; ++i)
                runner.start([&](DoneSignal&) { ++inner; });
        }));
        QVERIFY(runner.start([](DoneSignal&) { throw std::runtime_error("kaputt"); }));
        auto held = std::make_shared<int>(7);
        std::weak_ptr<int> watch = held;
        QVERIFY(runner.start([held = std::move(held)](DoneSignal&) {}));
        QTRY_COMPARE(inner.load(), 5);
        QVERIFY(runner.waitIdle(5s));
        QVERIFY(watch.expired());
        QVERIFY(runner.shutdown(1s));
    }
};

QTEST_APPLESS_MAIN(TstTaskRunner)
#include "tst_task_runner.moc"

#pragma once

#include "core/bounded_queue.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace quorax {

// Why a task was not started.
enum class TaskRefusal
{
    None,     // started
    LaneFull, // its lane already runs as many tasks as it may
    Closed,   // the runner is shutting down
    NoThread, // the system gave no thread for it
};

// The outcome of TaskRunner::start: the started task's cancel signal, or why it did not start.
struct StartedTask
{
    std::shared_ptr<DoneSignal> cancel;
    TaskRefusal refusal = TaskRefusal::None;

    explicit operator bool() const { return refusal == TaskRefusal::None; }
};

// The owner of the program's background work. Every task runs on a thread of its own that the runner
// joins; nothing is detached. A task receives its cancel signal and is expected to end soon after it
// fires: poll fired(), wait on it, or subscribe to it to kill a child process or abort a transfer.
// Tasks belong to lanes (a name); a lane may be limited to a number of tasks running at once.
// All operations may be called from any thread, tasks included.
class TaskRunner
{
public:
    using Task = std::function<void(DoneSignal& cancel)>;

    TaskRunner() = default;
    // Shuts down with the standard wait if that has not happened, then waits for every task.
    ~TaskRunner();
    TaskRunner(const TaskRunner&) = delete;
    TaskRunner& operator=(const TaskRunner&) = delete;

    // Starts task. With a limit above zero, refuses it while limit tasks of the same lane run. An
    // exception that escapes the task is logged and ends only that task.
    StartedTask start(Task task, std::string_view lane = {}, std::size_t limit = 0);

    // Tasks running now: of one lane, or all for an empty name.
    std::size_t running(std::string_view lane = {}) const;
    bool accepting() const;

    // Stops accepting work, fires every task's cancel signal, and waits up to wait for the tasks to
    // end. True when all have ended; later calls only wait again.
    bool shutdown(std::chrono::milliseconds wait = kShutdownWait);

    // Waits up to wait until no task runs, without cancelling anything. True when none runs.
    bool waitIdle(std::chrono::milliseconds wait);

    static constexpr std::chrono::milliseconds kShutdownWait{3000};

private:
    struct Entry
    {
        std::thread thread;
        std::shared_ptr<DoneSignal> cancel;
        std::string lane;
    };

    void finished(std::uint64_t id);
    // Joins the threads of tasks that have ended. Called without the lock held.
    void reap();

    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_closed = false;
    std::uint64_t m_nextId = 0;
    std::map<std::uint64_t, Entry> m_running;
    std::map<std::string, std::size_t, std::less<>> m_laneCounts;
    std::vector<std::thread> m_ended; // threads whose task returned, to be joined
};

} // namespace quorax

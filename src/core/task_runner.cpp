#include "core/task_runner.h"

#include "core/log.h"

#include <exception>
#include <new>
#include <system_error>

namespace quorax {

TaskRunner::~TaskRunner()
{
    if (!shutdown()) {
        logf("[tasks] %zu Hintergrundaufgaben laufen noch – warte auf ihr Ende", running());
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [this] { return m_running.empty(); });
    }
    reap();
}

StartedTask TaskRunner::start(Task task, std::string_view lane, std::size_t limit)
{
    reap();
    auto cancel = std::make_shared<DoneSignal>();
    std::lock_guard lock(m_mutex);
    if (m_closed)
        return {nullptr, TaskRefusal::Closed};
    auto count = m_laneCounts.find(lane);
    if (count == m_laneCounts.end())
        count = m_laneCounts.emplace(std::string(lane), 0).first;
    if (limit > 0 && count->second >= limit)
        return {nullptr, TaskRefusal::LaneFull};

    const std::uint64_t id = ++m_nextId;
    Entry& entry = m_running[id];
    entry.cancel = cancel;
    entry.lane = std::string(lane);
    try {
        // The new thread reports its end under m_mutex, which this call still holds: its entry is
        // complete before it can be removed.
        entry.thread = std::thread([this, id, cancel, task = std::move(task)]() mutable {
            try {
                task(*cancel);
            } catch (const std::exception& e) {
                logf("[tasks] Aufgabe mit Ausnahme beendet: %s", e.what());
            } catch (...) {
                logf("[tasks] Aufgabe mit unbekannter Ausnahme beendet");
            }
            task = nullptr; // what the task holds is released on its own thread, before it counts as ended
            finished(id);
        });
    } catch (const std::system_error& e) {
        logf("[tasks] Kein Thread für die Aufgabe: %s", e.what());
        m_running.erase(id);
        return {nullptr, TaskRefusal::NoThread};
    } catch (const std::bad_alloc&) {
        logf("[tasks] Kein Thread für die Aufgabe: kein Speicher");
        m_running.erase(id);
        return {nullptr, TaskRefusal::NoThread};
    }
    ++count->second;
    return {std::move(cancel), TaskRefusal::None};
}

void TaskRunner::finished(std::uint64_t id)
{
    {
        std::lock_guard lock(m_mutex);
        auto it = m_running.find(id);
        if (it == m_running.end())
            return;
        auto count = m_laneCounts.find(it->second.lane);
        if (count != m_laneCounts.end() && count->second > 0)
            --count->second;
        m_ended.push_back(std::move(it->second.thread));
        m_running.erase(it);
    }
    m_changed.notify_all();
}

void TaskRunner::reap()
{
    std::vector<std::thread> ended;
    {
        std::lock_guard lock(m_mutex);
        ended.swap(m_ended);
    }
    // A task's thread is handed over only after its last step, so it is never the calling one.
    for (std::thread& t : ended)
        t.join();
}

std::size_t TaskRunner::running(std::string_view lane) const
{
    std::lock_guard lock(m_mutex);
    if (lane.empty())
        return m_running.size();
    auto count = m_laneCounts.find(lane);
    return count == m_laneCounts.end() ? 0 : count->second;
}

bool TaskRunner::accepting() const
{
    std::lock_guard lock(m_mutex);
    return !m_closed;
}

bool TaskRunner::shutdown(std::chrono::milliseconds wait)
{
    std::vector<std::shared_ptr<DoneSignal>> cancels;
    {
        std::lock_guard lock(m_mutex);
        m_closed = true;
        for (auto& [id, entry] : m_running)
            cancels.push_back(entry.cancel);
    }
    // Outside the lock: a listener may kill a process or call back into the runner.
    for (const auto& cancel : cancels)
        cancel->fire();
    return waitIdle(wait);
}

bool TaskRunner::waitIdle(std::chrono::milliseconds wait)
{
    bool idle = false;
    {
        std::unique_lock lock(m_mutex);
        idle = m_changed.wait_for(lock, wait, [this] { return m_running.empty(); });
    }
    reap();
    return idle;
}

} // namespace quorax

#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

namespace quorax {

// A one-shot signal: fired once, stays fired. Waiters on a BoundedQueue can also wake on it, which
// gives the "first of: an item, or the signal" wait.
class DoneSignal
{
public:
    // Fires the signal; later calls do nothing. Returns true for the call that fired it.
    bool fire()
    {
        std::map<int, std::function<void()>> listeners;
        {
            std::lock_guard lock(m_mutex);
            if (m_fired.load())
                return false;
            m_fired.store(true);
            listeners.swap(m_listeners);
        }
        m_cv.notify_all();
        // unsubscribe() waits for this, so a listener never outlives its subscriber.
        std::lock_guard calling(m_callMutex);
        for (auto& [id, fn] : listeners)
            fn();
        return true;
    }

    bool fired() const { return m_fired.load(); }

    void wait()
    {
        std::unique_lock lock(m_mutex);
        m_cv.wait(lock, [this] { return m_fired.load(); });
    }

    template <typename Rep, typename Period>
    bool waitFor(std::chrono::duration<Rep, Period> timeout)
    {
        std::unique_lock lock(m_mutex);
        return m_cv.wait_for(lock, timeout, [this] { return m_fired.load(); });
    }

    // Runs fn once when the signal fires (on the firing thread). Returns 0, without registering,
    // when the signal has already fired; otherwise an id for unsubscribe().
    int subscribe(std::function<void()> fn)
    {
        std::lock_guard lock(m_mutex);
        if (m_fired.load())
            return 0;
        const int id = ++m_nextId;
        m_listeners.emplace(id, std::move(fn));
        return id;
    }
    void unsubscribe(int id)
    {
        std::lock_guard calling(m_callMutex);
        std::lock_guard lock(m_mutex);
        m_listeners.erase(id);
    }

private:
    std::mutex m_mutex;
    std::mutex m_callMutex;
    std::condition_variable m_cv;
    std::atomic<bool> m_fired{false};
    std::map<int, std::function<void()>> m_listeners;
    int m_nextId = 0;
};

// Runs an action when a signal fires, for as long as it lives: at once (on the constructing thread)
// when the signal has already fired, otherwise on the firing thread. Its destruction waits for an
// action under way, so the action never outlives what it uses. No signal: nothing happens.
class CancelListener
{
public:
    CancelListener(DoneSignal* signal, std::function<void()> action) : m_signal(signal)
    {
        if (!m_signal)
            return;
        m_id = m_signal->subscribe(action);
        if (m_id == 0)
            action();
    }
    ~CancelListener()
    {
        if (m_id)
            m_signal->unsubscribe(m_id);
    }
    CancelListener(const CancelListener&) = delete;
    CancelListener& operator=(const CancelListener&) = delete;

private:
    DoneSignal* m_signal;
    int m_id = 0;
};

// A queue of fixed capacity between threads. Offers never wait: a full queue refuses the item. A
// closed queue refuses new items but hands out what it still holds; after that, waiting takes end.
template <typename T>
class BoundedQueue
{
public:
    explicit BoundedQueue(std::size_t capacity) : m_capacity(capacity) {}

    // Takes the item when there is room and the queue is open; otherwise leaves it untouched and
    // returns false.
    bool tryPush(T& item)
    {
        {
            std::lock_guard lock(m_mutex);
            if (m_closed || m_items.size() >= m_capacity)
                return false;
            m_items.push_back(std::move(item));
        }
        m_cv.notify_one();
        return true;
    }
    bool tryPush(T&& item) { return tryPush(item); }

    std::optional<T> tryPop()
    {
        std::lock_guard lock(m_mutex);
        return takeLocked();
    }

    // Waits for an item. Returns none when the queue is closed and empty, or when cancel (if given)
    // has fired.
    std::optional<T> pop(DoneSignal* cancel = nullptr)
    {
        int sub = 0;
        if (cancel) {
            sub = cancel->subscribe([this] {
                std::lock_guard lock(m_mutex); // so that a waiter cannot miss the wake-up
                m_cv.notify_all();
            });
            if (sub == 0)
                return std::nullopt;
        }
        std::optional<T> item;
        {
            std::unique_lock lock(m_mutex);
            m_cv.wait(lock, [&] { return !m_items.empty() || m_closed || (cancel && cancel->fired()); });
            if (!(cancel && cancel->fired()))
                item = takeLocked();
        }
        if (cancel)
            cancel->unsubscribe(sub);
        return item;
    }

    // pop() with a time limit.
    template <typename Rep, typename Period>
    std::optional<T> popFor(std::chrono::duration<Rep, Period> timeout)
    {
        std::unique_lock lock(m_mutex);
        m_cv.wait_for(lock, timeout, [&] { return !m_items.empty() || m_closed; });
        return takeLocked();
    }

    // Closes the queue; only the first call has an effect.
    void close()
    {
        {
            std::lock_guard lock(m_mutex);
            m_closed = true;
        }
        m_cv.notify_all();
    }

    bool closed() const
    {
        std::lock_guard lock(m_mutex);
        return m_closed;
    }
    std::size_t size() const
    {
        std::lock_guard lock(m_mutex);
        return m_items.size();
    }
    std::size_t capacity() const { return m_capacity; }

private:
    std::optional<T> takeLocked()
    {
        if (m_items.empty())
            return std::nullopt;
        std::optional<T> item(std::move(m_items.front()));
        m_items.pop_front();
        return item;
    }

    const std::size_t m_capacity;
    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<T> m_items;
    bool m_closed = false;
};

} // namespace quorax

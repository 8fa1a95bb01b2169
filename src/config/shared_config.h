#pragma once

#include "config/config.h"

#include <filesystem>
#include <functional>
#include <mutex>

namespace quorax {

// The program's one configuration, shared by the GUI, the server client and background tasks. Reads
// and changes go through a lock, so a task never sees a field half written; saving writes a snapshot
// and saves never interleave, the latest change winning.
class SharedConfig
{
public:
    explicit SharedConfig(Config initial = Config(), std::filesystem::path path = configPath());

    Config get() const;

    // Runs fn on the configuration under the lock and returns its result: for reading a few fields
    // without copying the rest.
    template <typename Fn>
    auto read(Fn&& fn) const
    {
        std::lock_guard lock(m_mutex);
        return fn(static_cast<const Config&>(m_cfg));
    }

    void update(const std::function<void(Config&)>& change);

    // Writes the current configuration to the file.
    Error save() const;
    // update, then save.
    Error change(const std::function<void(Config&)>& change);
    // Applies change to a copy of the configuration and writes the copy; only when the file is written
    // does change also run on the shared configuration, so that changes other threads made meanwhile
    // stay. A failure leaves both the file and the shared configuration as they were. change runs twice
    // and must do the same both times.
    Error commit(const std::function<void(Config&)>& change);

    // Called with the error of a save (or commit) that fails after the last one that succeeded, or
    // after the start: once for a run of failures, on the thread that saved, while no other save
    // runs. Empty removes it; once this returns, the previous handler is no longer called.
    void setSaveFailureHandler(std::function<void(const Error& err)> handler);

    bool IsFirstStart() const;
    const std::filesystem::path& path() const { return m_path; }

private:
    // Tells a failure that starts a run of them; called with m_saveMutex held.
    Error noted(Error err) const;

    mutable std::mutex m_mutex;
    mutable std::mutex m_saveMutex;
    // Under m_saveMutex.
    std::function<void(const Error& err)> m_onSaveFailure;
    mutable bool m_saveFailing = false;
    Config m_cfg;
    const std::filesystem::path m_path;
};

} // namespace quorax

#include "config/shared_config.h"

namespace quorax {

SharedConfig::SharedConfig(Config initial, std::filesystem::path path)
    : m_cfg(std::move(initial)), m_path(std::move(path))
{}

Config SharedConfig::get() const
{
    std::lock_guard lock(m_mutex);
    return m_cfg;
}

void SharedConfig::update(const std::function<void(Config&)>& change)
{
    std::lock_guard lock(m_mutex);
    change(m_cfg);
}

Error SharedConfig::save() const
{
    // The snapshot is taken while holding the save lock, so the file always ends with the latest
    // snapshot of the saves that ran.
    std::lock_guard saveLock(m_saveMutex);
    return noted(get().saveTo(m_path));
}

Error SharedConfig::change(const std::function<void(Config&)>& fn)
{
    update(fn);
    return save();
}

Error SharedConfig::commit(const std::function<void(Config&)>& fn)
{
    // Under the save lock, so the file ends with this copy or with a later save's snapshot, which
    // holds the change too.
    std::lock_guard saveLock(m_saveMutex);
    Config next = get();
    fn(next);
    if (Error err = noted(next.saveTo(m_path)))
        return err;
    update(fn);
    return {};
}

void SharedConfig::setSaveFailureHandler(std::function<void(const Error& err)> handler)
{
    std::lock_guard saveLock(m_saveMutex);
    m_onSaveFailure = std::move(handler);
}

Error SharedConfig::noted(Error err) const
{
    if (!err) {
        m_saveFailing = false;
        return err;
    }
    if (!m_saveFailing) {
        m_saveFailing = true;
        if (m_onSaveFailure)
            m_onSaveFailure(err);
    }
    return err;
}

bool SharedConfig::IsFirstStart() const
{
    return get().isFirstStartAt(m_path);
}

} // namespace quorax

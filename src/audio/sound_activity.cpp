#include "audio/sound_activity.h"

#include <algorithm>

namespace quorax {

std::shared_ptr<SoundActivity> SoundActivity::create(std::chrono::milliseconds echoTail, Now now)
{
    return std::shared_ptr<SoundActivity>(new SoundActivity(echoTail, std::move(now)));
}

std::unique_ptr<SoundActivity::Stream> SoundActivity::stream(int rate, int channels)
{
    int id;
    {
        std::lock_guard lock(m_mu);
        id = ++m_nextId;
        m_streams.emplace(id, Clock::time_point{});
    }
    return std::unique_ptr<Stream>(new Stream(shared_from_this(), id, rate, channels));
}

SoundActivity::Stream::Stream(std::shared_ptr<SoundActivity> owner, int id, int rate, int channels)
    : m_owner(std::move(owner)), m_id(id), m_reference(m_owner->m_reference, rate, channels)
{}

SoundActivity::Stream::~Stream()
{
    m_owner->retire(m_id);
}

void SoundActivity::Stream::playing(Clock::duration ahead)
{
    m_owner->report(m_id, m_owner->now() + ahead, false);
}

void SoundActivity::Stream::cut(Clock::duration inDevice)
{
    m_owner->report(m_id, m_owner->now() + inDevice, true);
    m_reference.cut(inDevice);
}

void SoundActivity::Stream::heardUntil(Clock::duration ahead)
{
    m_owner->report(m_id, m_owner->now() + ahead, true);
}

void SoundActivity::Stream::samples(const std::uint8_t* pcm, std::size_t bytes, Clock::duration ahead)
{
    m_reference.played(pcm, bytes, ahead);
}

void SoundActivity::report(int id, Clock::time_point until, bool replace)
{
    std::lock_guard lock(m_mu);
    const auto it = m_streams.find(id);
    if (it == m_streams.end())
        return;
    it->second = replace ? until : std::max(it->second, until);
}

void SoundActivity::retire(int id)
{
    std::lock_guard lock(m_mu);
    const auto it = m_streams.find(id);
    if (it == m_streams.end())
        return;
    m_retired = std::max(m_retired, it->second);
    m_streams.erase(it);
}

SoundActivity::Clock::time_point SoundActivity::quietFromLocked() const
{
    Clock::time_point last = m_retired;
    for (const auto& [id, until] : m_streams)
        last = std::max(last, until);
    return last == Clock::time_point{} ? last : last + m_echoTail;
}

SoundActivity::Clock::time_point SoundActivity::quietFrom() const
{
    std::lock_guard lock(m_mu);
    return quietFromLocked();
}

bool SoundActivity::audible() const
{
    return now() < quietFrom();
}

bool SoundActivity::waitQuiet(DoneSignal& cancel) const
{
    for (;;) {
        const Clock::time_point quiet = quietFrom();
        const Clock::time_point current = now();
        if (current >= quiet)
            return true;
        // Sound reported meanwhile moves the moment: look again when this one has come.
        if (cancel.waitFor(quiet - current))
            return false;
    }
}

} // namespace quorax

#pragma once

#include "audio/echo_reference.h"
#include "core/bounded_queue.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace quorax {

// What the program's own sound does in the room. Every path that plays sound (the audio manager's
// playback device, each speech stream, the test sounds) reports the audio it has handed to a device;
// the voice input asks whether that sound, or its echo, may still reach the microphone. Sound counts
// from the moment it is handed over until the device has played it (its own and the sound server's
// latency included) and the echo tail has passed. All operations may be called from any thread, the
// audio layer's callbacks included; none of them waits for a device.
class SoundActivity : public std::enable_shared_from_this<SoundActivity>
{
public:
    using Clock = std::chrono::steady_clock;
    using Now = std::function<Clock::time_point()>;

    // How long after the last sample has left the loudspeaker the room's echo of it (and the capture
    // path's own delay) may still be in the microphone's signal.
    static constexpr std::chrono::milliseconds kEchoTail{400};

    // now replaces the steady clock (tests).
    static std::shared_ptr<SoundActivity> create(std::chrono::milliseconds echoTail = kEchoTail,
                                                 Now now = {});

    // One playback path. Reports go to the activity it came from; destroying it keeps what it last
    // reported (its sound still plays out).
    class Stream
    {
    public:
        ~Stream();
        Stream(const Stream&) = delete;
        Stream& operator=(const Stream&) = delete;

        // Sound handed over now that the device plays within `ahead` (what waits in front of the
        // device plus its latency). Never shortens what was reported before.
        void playing(Clock::duration ahead);
        // What waited was dropped: only the device's own buffer, `inDevice`, is still heard.
        void cut(Clock::duration inDevice);
        // Part of what waited was dropped while the device plays on: heard until `ahead` from now.
        // The reference stays where it is.
        void heardUntil(Clock::duration ahead);
        // The PCM itself (16-bit, the stream's rate and channels), handed over now to start playing
        // `ahead` from now: the echo canceller's reference. Costs nothing while that is off.
        void samples(const std::uint8_t* pcm, std::size_t bytes, Clock::duration ahead = {});

    private:
        friend class SoundActivity;
        Stream(std::shared_ptr<SoundActivity> owner, int id, int rate, int channels);
        std::shared_ptr<SoundActivity> m_owner;
        int m_id;
        EchoReference::Writer m_reference;
    };

    // A playback path whose PCM has the given rate and channel count.
    std::unique_ptr<Stream> stream(int rate = 44100, int channels = 2);

    // What every stream plays, for the echo canceller; off until the voice input switches it on.
    const std::shared_ptr<EchoReference>& reference() const { return m_reference; }

    // Whether the program's sound (or its echo) may be in the microphone's signal now.
    bool audible() const;
    // The moment from which nothing reported so far is audible any more.
    Clock::time_point quietFrom() const;
    // Waits until nothing is audible; sound reported meanwhile extends the wait. False when cancel
    // fired first.
    bool waitQuiet(DoneSignal& cancel) const;

    std::chrono::milliseconds echoTail() const { return m_echoTail; }
    Clock::time_point now() const { return m_now ? m_now() : Clock::now(); }

private:
    SoundActivity(std::chrono::milliseconds echoTail, Now now)
        : m_echoTail(echoTail), m_now(std::move(now)), m_reference(EchoReference::create(m_now))
    {}
    void report(int id, Clock::time_point until, bool replace);
    void retire(int id);
    Clock::time_point quietFromLocked() const;

    const std::chrono::milliseconds m_echoTail;
    const Now m_now;
    const std::shared_ptr<EchoReference> m_reference;
    mutable std::mutex m_mu;                    // m_streams, m_retired, m_nextId
    std::map<int, Clock::time_point> m_streams; // the last sample's end, per stream
    Clock::time_point m_retired{};              // the latest end of streams that are gone
    int m_nextId = 0;
};

} // namespace quorax

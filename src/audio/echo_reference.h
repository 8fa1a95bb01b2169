#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace quorax {

// What the program hands to its speakers, as one signal at the microphone's format (16-bit mono,
// 16 000 Hz) on a time line: sample n belongs to the moment n/16 000 s after the reference was made.
// Every playback path writes what it hands to its device at the moment it starts to play there; the
// echo canceller reads the same stretch of time as the microphone frame it cleans. Paths add up. The
// line keeps about five seconds around the present; what was never written reads as silence. Writing
// costs nothing while the reference is switched off. All operations may be called from any thread.
class EchoReference
{
public:
    using Clock = std::chrono::steady_clock;
    using Now = std::function<Clock::time_point()>;
    static constexpr int kRate = 16000;
    static constexpr std::int64_t kBlock = 160; // 10 ms
    static constexpr std::int64_t kBlocks = 512;

    // now replaces the steady clock (tests).
    static std::shared_ptr<EchoReference> create(Now now = {});

    // The delay of the echo behind this reference as a canceller last found it, in ms (-1: none yet):
    // the room's, kept for the next canceller.
    void rememberDelay(int ms) { m_knownDelayMs.store(ms, std::memory_order_relaxed); }
    int knownDelayMs() const { return m_knownDelayMs.load(std::memory_order_relaxed); }

    // How often a playback path has placed its sound anew on the time line (a device opened, or
    // sound that waited dropped): the echo may come at another delay after each.
    std::uint32_t placements() const { return m_placements.load(std::memory_order_relaxed); }
    // Only while on is anything kept; switching off forgets what was kept.
    void setEnabled(bool on);
    bool enabled() const { return m_enabled.load(std::memory_order_relaxed); }

    // The place of a moment, and of now, on the time line.
    std::int64_t position(Clock::time_point t) const;
    std::int64_t now() const;

    // Adds n samples from place at on. Places outside the kept stretch are left out.
    void add(std::int64_t at, const std::int16_t* samples, std::size_t n);
    // Forgets what was written from place from on (sound that was queued and then dropped).
    void clearFrom(std::int64_t from);
    // n samples from place at on; silence where nothing was written.
    void read(std::int64_t at, std::int16_t* out, std::size_t n) const;

    // One playback path: converts its PCM to the reference's format and keeps it where it plays,
    // contiguous as long as the device plays without a gap. Used by one thread at a time.
    class Writer
    {
    public:
        Writer(std::shared_ptr<EchoReference> reference, int rate, int channels);
        ~Writer();
        Writer(const Writer&) = delete;
        Writer& operator=(const Writer&) = delete;

        // PCM (16-bit interleaved, the writer's rate and channels) that starts to play `ahead` from
        // now: after what already waits in front of it in the device. The microphone's side reads
        // the present, so what is written must not lie in the past.
        void played(const std::uint8_t* pcm, std::size_t bytes, Clock::duration ahead = {});
        // What waited was dropped; only the device's own buffer, `inDevice`, still plays.
        void cut(Clock::duration inDevice);

    private:
        struct Resampler;
        std::shared_ptr<EchoReference> m_ref;
        const int m_rate;
        const int m_channels;
        std::unique_ptr<Resampler> m_resampler;
        std::int64_t m_next = -1; // where the next sample plays, while playing without a gap
        std::vector<std::int16_t> m_mono, m_out;
    };

private:
    explicit EchoReference(Now now);
    Clock::time_point clockNow() const;
    std::int32_t* blockLocked(std::int64_t block);

    const Now m_now;
    const Clock::time_point m_epoch;
    std::atomic<bool> m_enabled{false};
    std::atomic<int> m_knownDelayMs{-1};
    std::atomic<std::uint32_t> m_placements{0};
    mutable std::mutex m_mu;             // m_samples, m_tags
    std::vector<std::int32_t> m_samples; // kBlocks blocks of kBlock samples, a ring
    std::vector<std::int64_t> m_tags;    // the block of the time line each ring block holds, or -1
};

// Keeps a capture stream's frames on the reference's time line: the frame that arrives now ended
// now, and the next one follows it without a gap unless the stream fell behind or jumped ahead.
class CaptureClock
{
public:
    // The place of the first sample of a frame of n samples that arrived at place `arrived`.
    std::int64_t place(std::int64_t arrived, std::size_t n);
    void reset() { m_next = -1; }

private:
    std::int64_t m_next = -1;
};

} // namespace quorax

#include "audio/echo_reference.h"

#include <algorithm>
#include <cstring>

#ifdef QUORAX_HAVE_SPEEXDSP
#include <speex/speex_resampler.h>
#endif

namespace quorax {
namespace {

// A place that lies within this distance of where the stream would continue is taken as the
// continuation: callbacks come in bursts and queue readings jitter, the device's clock does not, and
// every jump of the reference against the microphone makes the canceller search the echo anew.
// Devices fed by callbacks are given their silence too, so that they never leave a gap.
constexpr std::int64_t kSnap = EchoReference::kRate * 250 / 1000;
// A playback path behind its own estimate by more than this fell silent meanwhile.
constexpr std::int64_t kBehind = EchoReference::kRate * 20 / 1000;

std::int64_t floorDiv(std::int64_t a, std::int64_t b)
{
    return a >= 0 ? a / b : -((-a + b - 1) / b);
}

} // namespace

std::shared_ptr<EchoReference> EchoReference::create(Now now)
{
    return std::shared_ptr<EchoReference>(new EchoReference(std::move(now)));
}

EchoReference::EchoReference(Now now) : m_now(std::move(now)), m_epoch(clockNow()) {}

EchoReference::Clock::time_point EchoReference::clockNow() const
{
    return m_now ? m_now() : Clock::now();
}

void EchoReference::setEnabled(bool on)
{
    std::lock_guard lock(m_mu);
    if (on && m_samples.empty()) {
        m_samples.assign(std::size_t(kBlocks * kBlock), 0);
        m_tags.assign(std::size_t(kBlocks), -1);
    } else if (!on) {
        std::vector<std::int32_t>().swap(m_samples);
        std::vector<std::int64_t>().swap(m_tags);
    }
    m_enabled.store(on, std::memory_order_relaxed);
}

std::int64_t EchoReference::position(Clock::time_point t) const
{
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(t - m_epoch).count();
    return floorDiv(us * kRate, 1000000);
}

std::int64_t EchoReference::now() const
{
    return position(clockNow());
}

std::int32_t* EchoReference::blockLocked(std::int64_t block)
{
    const std::size_t slot = std::size_t(((block % kBlocks) + kBlocks) % kBlocks);
    std::int32_t* data = m_samples.data() + slot * std::size_t(kBlock);
    if (m_tags[slot] != block) {
        std::memset(data, 0, std::size_t(kBlock) * sizeof(std::int32_t));
        m_tags[slot] = block;
    }
    return data;
}

void EchoReference::add(std::int64_t at, const std::int16_t* samples, std::size_t n)
{
    std::lock_guard lock(m_mu);
    if (m_samples.empty())
        return;
    // Only the stretch from two seconds back to three ahead of now is kept.
    const std::int64_t present = now();
    const std::int64_t first = std::max(at, present - 2 * kRate);
    const std::int64_t end = std::min(at + std::int64_t(n), present + 3 * kRate);
    for (std::int64_t p = first; p < end;) {
        const std::int64_t block = floorDiv(p, kBlock);
        std::int32_t* data = blockLocked(block);
        const std::int64_t stop = std::min(end, (block + 1) * kBlock);
        for (; p < stop; ++p)
            data[p - block * kBlock] += samples[p - at];
    }
}

void EchoReference::clearFrom(std::int64_t from)
{
    std::lock_guard lock(m_mu);
    if (m_samples.empty())
        return;
    for (std::size_t slot = 0; slot < m_tags.size(); ++slot) {
        const std::int64_t block = m_tags[slot];
        if (block < 0 || (block + 1) * kBlock <= from)
            continue;
        const std::int64_t keep = std::max<std::int64_t>(0, from - block * kBlock);
        std::memset(m_samples.data() + slot * std::size_t(kBlock) + std::size_t(keep), 0,
                    std::size_t(kBlock - keep) * sizeof(std::int32_t));
    }
}

void EchoReference::read(std::int64_t at, std::int16_t* out, std::size_t n) const
{
    std::lock_guard lock(m_mu);
    for (std::size_t i = 0; i < n; ++i) {
        const std::int64_t p = at + std::int64_t(i);
        const std::int64_t block = floorDiv(p, kBlock);
        const std::size_t slot = std::size_t(((block % kBlocks) + kBlocks) % kBlocks);
        if (m_samples.empty() || m_tags[slot] != block) {
            out[i] = 0;
            continue;
        }
        const std::int32_t v = m_samples[slot * std::size_t(kBlock) + std::size_t(p - block * kBlock)];
        out[i] = static_cast<std::int16_t>(std::clamp<std::int32_t>(v, -32768, 32767));
    }
}

#ifdef QUORAX_HAVE_SPEEXDSP
struct EchoReference::Writer::Resampler
{
    SpeexResamplerState* state = nullptr;
    ~Resampler()
    {
        if (state)
            speex_resampler_destroy(state);
    }
};
#else
struct EchoReference::Writer::Resampler
{};
#endif

EchoReference::Writer::Writer(std::shared_ptr<EchoReference> reference, int rate, int channels)
    : m_ref(std::move(reference)), m_rate(rate), m_channels(std::max(1, channels)),
      m_resampler(std::make_unique<Resampler>())
{
#ifdef QUORAX_HAVE_SPEEXDSP
    int err = 0;
    m_resampler->state = speex_resampler_init(1, spx_uint32_t(rate), kRate, 3, &err);
    if (m_resampler->state)
        speex_resampler_skip_zeros(m_resampler->state);
#endif
}

EchoReference::Writer::~Writer() = default;

void EchoReference::Writer::played(const std::uint8_t* pcm, std::size_t bytes, Clock::duration ahead)
{
#ifdef QUORAX_HAVE_SPEEXDSP
    if (!m_ref || !m_ref->enabled() || !m_resampler->state) {
        m_next = -1;
        return;
    }
    const std::size_t frames = bytes / (2 * std::size_t(m_channels));
    if (frames == 0)
        return;
    m_mono.resize(frames);
    for (std::size_t f = 0; f < frames; ++f) {
        std::int32_t sum = 0;
        for (int c = 0; c < m_channels; ++c) {
            const std::size_t at = (f * std::size_t(m_channels) + std::size_t(c)) * 2;
            sum += static_cast<std::int16_t>(std::uint16_t(pcm[at]) | std::uint16_t(pcm[at + 1]) << 8);
        }
        m_mono[f] = static_cast<std::int16_t>(sum / m_channels);
    }
    m_out.resize(frames * std::size_t(kRate) / std::size_t(m_rate) + 64);
    spx_uint32_t in = spx_uint32_t(frames), out = spx_uint32_t(m_out.size());
    speex_resampler_process_int(m_resampler->state, 0, m_mono.data(), &in, m_out.data(), &out);

    // Sound handed over now cannot play before now: a path that fell behind (its device stalled or
    // ran dry) starts again where it is; one ahead of its estimate stays contiguous.
    const std::int64_t start = m_ref->position(m_ref->clockNow() + ahead);
    if (m_next < 0 || start - m_next > kBehind || m_next - start > kSnap) {
        m_next = start;
        m_ref->m_placements.fetch_add(1, std::memory_order_relaxed);
    }
    m_ref->add(m_next, m_out.data(), out);
    m_next += out;
#else
    (void)pcm;
    (void)bytes;
    (void)ahead;
#endif
}

void EchoReference::Writer::cut(Clock::duration inDevice)
{
    if (!m_ref || !m_ref->enabled())
        return;
    m_ref->clearFrom(m_ref->position(m_ref->clockNow() + inDevice));
    m_next = -1;
}

std::int64_t CaptureClock::place(std::int64_t arrived, std::size_t n)
{
    const std::int64_t start = arrived - std::int64_t(n);
    if (m_next < 0 || std::llabs(start - m_next) > kSnap)
        m_next = start;
    const std::int64_t at = m_next;
    m_next += std::int64_t(n);
    return at;
}

} // namespace quorax

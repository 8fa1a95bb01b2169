#include "tts/local_synth.h"

#include <algorithm>
#include <cstdint>

namespace quorax {
namespace {

constexpr std::size_t kMaxWavHeader = 64 * 1024;

std::uint32_t le32(const std::uint8_t* p)
{
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
           std::uint32_t(p[3]) << 24;
}

std::uint16_t le16(const std::uint8_t* p)
{
    return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}

bool tagIs(const std::uint8_t* p, const char* tag)
{
    return p[0] == tag[0] && p[1] == tag[1] && p[2] == tag[2] && p[3] == tag[3];
}

} // namespace

std::vector<std::uint8_t> WavStreamReader::feed(const std::uint8_t* data, std::size_t size)
{
    std::vector<std::uint8_t> samples;
    if (m_state == State::Invalid)
        return samples;
    const std::uint8_t* rest = data;
    std::size_t restSize = size;
    if (m_state == State::Header) {
        m_head.insert(m_head.end(), data, data + size);
        restSize = 0;
        if (m_head.size() < 12)
            return samples;
        if (!tagIs(m_head.data(), "RIFF") || !tagIs(m_head.data() + 8, "WAVE")) {
            m_state = State::Invalid;
            return samples;
        }
        std::size_t at = 12;
        for (;;) {
            if (m_head.size() < at + 8) {
                if (m_head.size() > kMaxWavHeader)
                    m_state = State::Invalid;
                return samples;
            }
            const std::uint8_t* chunk = m_head.data() + at;
            const std::uint32_t chunkSize = le32(chunk + 4);
            if (tagIs(chunk, "data")) {
                if (!m_haveFormat) {
                    m_state = State::Invalid;
                    return samples;
                }
                // A streaming writer does not know the size: 0 or a value near the 32-bit limit.
                m_remaining = (chunkSize == 0 || chunkSize >= 0x7FFF0000u) ? UINT64_MAX : chunkSize;
                m_state = State::Samples;
                rest = m_head.data() + at + 8;
                restSize = m_head.size() - at - 8;
                break;
            }
            const std::size_t next = at + 8 + chunkSize + (chunkSize & 1);
            if (next > kMaxWavHeader) {
                m_state = State::Invalid;
                return samples;
            }
            if (tagIs(chunk, "fmt ")) {
                if (m_head.size() < at + 8 + 16)
                    return samples;
                const std::uint16_t formatTag = le16(chunk + 8);
                const std::uint16_t channels = le16(chunk + 10);
                const std::uint32_t rate = le32(chunk + 12);
                const std::uint16_t bits = le16(chunk + 22);
                if ((formatTag != 1 && formatTag != 0xFFFE) || bits != 16 || channels == 0 || channels > 8 ||
                    rate == 0 || rate > 384000) {
                    m_state = State::Invalid;
                    return samples;
                }
                m_format = {static_cast<int>(rate), channels};
                m_haveFormat = true;
            }
            at = next;
        }
    }

    // Whole sample frames only; a partial frame waits for the next call.
    std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(restSize, m_remaining));
    m_remaining -= take;
    samples = std::move(m_carry);
    samples.insert(samples.end(), rest, rest + take);
    m_carry.clear();
    const std::size_t frame = static_cast<std::size_t>(m_format.channels) * 2;
    const std::size_t whole = samples.size() - samples.size() % frame;
    m_carry.assign(samples.begin() + static_cast<std::ptrdiff_t>(whole), samples.end());
    samples.resize(whole);
    if (m_state == State::Samples && !m_head.empty())
        m_head.clear();
    return samples;
}

} // namespace quorax

#pragma once

// Measuring sound in tests: level and the strength of one frequency (Goertzel) over a stretch of
// 16-bit PCM.
#include "audio/wav.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace quorax::test {

// The samples of one channel of 16-bit little-endian interleaved PCM.
inline std::vector<double> channelSamples(const Bytes& pcm, int channels, int channel = 0)
{
    std::vector<double> out;
    const std::size_t frame = std::size_t(channels) * 2;
    for (std::size_t at = std::size_t(channel) * 2; at + 1 < pcm.size(); at += frame)
        out.push_back(static_cast<std::int16_t>(std::uint16_t(pcm[at]) | std::uint16_t(pcm[at + 1]) << 8));
    return out;
}

inline double rms(const std::vector<double>& s, std::size_t from, std::size_t n)
{
    double sum = 0;
    std::size_t count = 0;
    for (std::size_t i = from; i < from + n && i < s.size(); ++i, ++count)
        sum += s[i] * s[i];
    return count ? std::sqrt(sum / double(count)) : 0;
}

// The amplitude of the frequency hz within s[from, from + n), sampled at rate.
inline double goertzel(const std::vector<double>& s, std::size_t from, std::size_t n, double hz, int rate)
{
    const double coeff = 2 * std::cos(2 * M_PI * hz / rate);
    double prev = 0, prev2 = 0;
    std::size_t count = 0;
    for (std::size_t i = from; i < from + n && i < s.size(); ++i, ++count) {
        const double v = s[i] + coeff * prev - prev2;
        prev2 = prev;
        prev = v;
    }
    if (count == 0)
        return 0;
    const double power = prev2 * prev2 + prev * prev - coeff * prev * prev2;
    return 2 * std::sqrt(std::max(power, 0.0)) / double(count);
}

// Start and end (in samples) of the stretch from the first to the last 10 ms window whose level exceeds
// threshold; {0, 0} when none does.
struct Span
{
    std::size_t begin = 0, end = 0;
    std::size_t length() const { return end - begin; }
};
inline Span loudSpan(const std::vector<double>& s, int rate, double threshold)
{
    const std::size_t win = std::size_t(rate) / 100;
    Span span;
    bool any = false;
    for (std::size_t at = 0; at + win <= s.size(); at += win) {
        if (rms(s, at, win) > threshold) {
            if (!any)
                span.begin = at;
            any = true;
            span.end = at + win;
        }
    }
    return span;
}

} // namespace quorax::test

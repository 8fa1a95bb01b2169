#include "audio/wav.h"

#include <algorithm>
#include <cstring>

namespace quorax {
namespace {

void put32(std::uint8_t* p, std::uint32_t v)
{
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
    p[2] = static_cast<std::uint8_t>(v >> 16);
    p[3] = static_cast<std::uint8_t>(v >> 24);
}

void put16(std::uint8_t* p, std::uint16_t v)
{
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}

std::uint32_t get32(const std::uint8_t* p)
{
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
           std::uint32_t(p[3]) << 24;
}

} // namespace

Bytes BuildWAVHeader(std::uint64_t dataLength)
{
    Bytes h(44);
    std::uint8_t* p = h.data();
    std::memcpy(p, "RIFF", 4);
    put32(p + 4, static_cast<std::uint32_t>(dataLength + 36));
    std::memcpy(p + 8, "WAVE", 4);
    std::memcpy(p + 12, "fmt ", 4);
    put32(p + 16, 16);
    put16(p + 20, 1);     // integer PCM
    put16(p + 22, 1);     // mono
    put32(p + 24, 16000); // samples per second
    put32(p + 28, 32000); // bytes per second
    put16(p + 32, 2);     // bytes per sample frame
    put16(p + 34, 16);    // bits per sample
    std::memcpy(p + 36, "data", 4);
    put32(p + 40, static_cast<std::uint32_t>(dataLength));
    return h;
}

Bytes extractWAVData(const Bytes& b)
{
    if (b.size() < 44 || std::memcmp(b.data(), "RIFF", 4) != 0 || std::memcmp(b.data() + 8, "WAVE", 4) != 0)
        return b;
    // Byte by byte, not chunk by chunk: the first "data" wins, wherever it is.
    for (std::size_t i = 12; i + 9 <= b.size(); ++i) {
        if (std::memcmp(b.data() + i, "data", 4) != 0)
            continue;
        const std::uint64_t size = get32(b.data() + i + 4);
        const std::uint64_t begin = i + 8;
        const std::uint64_t end = std::min<std::uint64_t>(begin + size, b.size());
        return Bytes(b.begin() + static_cast<std::ptrdiff_t>(begin),
                     b.begin() + static_cast<std::ptrdiff_t>(end));
    }
    return b;
}

} // namespace quorax

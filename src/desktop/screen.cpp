#include "core/text.h"
#include "desktop/desktop.h"

#include <libdeflate.h>

#include <cstring>
#include <mutex>

namespace quorax {

namespace {

void putBE32(std::uint8_t* p, std::uint32_t v)
{
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}

// Writes a chunk's length and type at p; its data follows. Returns the data's start.
std::uint8_t* beginChunk(std::uint8_t* p, const char* type, std::uint32_t length)
{
    putBE32(p, length);
    std::memcpy(p + 4, type, 4);
    return p + 8;
}

// Appends the CRC over type and data behind the chunk's data. Returns the chunk's end.
std::uint8_t* endChunk(std::uint8_t* chunk, std::uint32_t length)
{
    const std::uint32_t crc = libdeflate_crc32(0, chunk + 4, 4 + length);
    putBE32(chunk + 8 + length, crc);
    return chunk + 12 + length;
}

// One row as filtered RGBA: the filter type "Up" (2), then every byte minus the byte above it.
// The alpha bytes are 255 in every row, so their difference is 0 (and 255 in the first row).
void filterRowUp(std::uint8_t* out, const std::uint8_t* row, const std::uint8_t* above, int width)
{
    *out++ = 2;
    if (above == nullptr) {
        for (int x = 0; x < width; ++x, row += 4, out += 4) {
            out[0] = row[2];
            out[1] = row[1];
            out[2] = row[0];
            out[3] = 255;
        }
        return;
    }
    for (int x = 0; x < width; ++x, row += 4, above += 4, out += 4) {
        out[0] = static_cast<std::uint8_t>(row[2] - above[2]);
        out[1] = static_cast<std::uint8_t>(row[1] - above[1]);
        out[2] = static_cast<std::uint8_t>(row[0] - above[0]);
        out[3] = 0;
    }
}

} // namespace

PngEncoder::PngEncoder() : m_compressor(libdeflate_alloc_compressor(1)) {}

PngEncoder::~PngEncoder()
{
    libdeflate_free_compressor(m_compressor);
}

Result<std::span<const std::uint8_t>> PngEncoder::encode(const platform::ScreenFrame& frame)
{
    if (m_compressor == nullptr)
        return Error("PNG: Kompressor nicht verfügbar");
    if (frame.width <= 0 || frame.height <= 0 || frame.pixels == nullptr)
        return Error(strformat("PNG: ungültige Bildgröße %dx%d", frame.width, frame.height));
    const std::size_t rowBytes = 1 + static_cast<std::size_t>(frame.width) * 4;
    const std::size_t rawSize = rowBytes * static_cast<std::size_t>(frame.height);
    if (m_filtered.size() < rawSize)
        m_filtered.resize(rawSize);
    const std::uint8_t* above = nullptr;
    for (int y = 0; y < frame.height; ++y) {
        const std::uint8_t* row = frame.pixels + static_cast<std::size_t>(y) * frame.stride;
        filterRowUp(m_filtered.data() + static_cast<std::size_t>(y) * rowBytes, row, above, frame.width);
        above = row;
    }

    static constexpr std::uint8_t signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    const std::size_t bound = libdeflate_zlib_compress_bound(m_compressor, rawSize);
    const std::size_t capacity = sizeof signature + 25 + 12 + bound + 12;
    if (m_png.size() < capacity)
        m_png.resize(capacity);
    std::uint8_t* p = m_png.data();
    std::memcpy(p, signature, sizeof signature);
    p += sizeof signature;

    std::uint8_t* ihdr = p;
    std::uint8_t* d = beginChunk(ihdr, "IHDR", 13);
    putBE32(d, static_cast<std::uint32_t>(frame.width));
    putBE32(d + 4, static_cast<std::uint32_t>(frame.height));
    d[8] = 8;  // bits per channel
    d[9] = 6;  // RGBA
    d[10] = 0; // deflate
    d[11] = 0; // adaptive filtering
    d[12] = 0; // no interlace
    p = endChunk(ihdr, 13);

    std::uint8_t* idat = p;
    const std::size_t compressed =
        libdeflate_zlib_compress(m_compressor, m_filtered.data(), rawSize, idat + 8, bound);
    if (compressed == 0 || compressed > 0x7FFFFFFF)
        return Error("PNG: Komprimierung fehlgeschlagen");
    beginChunk(idat, "IDAT", static_cast<std::uint32_t>(compressed));
    p = endChunk(idat, static_cast<std::uint32_t>(compressed));

    std::uint8_t* iend = p;
    beginChunk(iend, "IEND", 0);
    p = endChunk(iend, 0);
    return std::span<const std::uint8_t>(m_png.data(), static_cast<std::size_t>(p - m_png.data()));
}

Result<std::string> desktopScreenshot(platform::ScreenCapture& screen)
{
    // One screenshot at a time: the capture and the encoder keep their buffers between shots, which
    // saves the page faults of fresh multi-megabyte buffers on every step of an agent.
    static std::mutex mu;
    static PngEncoder encoder;
    std::lock_guard lock(mu);
    platform::ScreenFrame frame;
    if (Error err = screen.capture(frame))
        return err;
    Result<std::span<const std::uint8_t>> png = encoder.encode(frame);
    if (!png)
        return png.error();
    std::string out;
    appendBase64(out, *png);
    return out;
}

} // namespace quorax

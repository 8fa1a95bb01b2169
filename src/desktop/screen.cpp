#include "core/text.h"
#include "desktop/desktop.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <mutex>
#include <thread>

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

// One strip of rows, compressed on its own thread into a part of the zlib stream. Every strip but
// the last is raw deflate from zlib that ends on a byte boundary with an empty stored block (a sync
// flush, which libdeflate cannot do); the last one is libdeflate's raw deflate, which ends the stream
// and is about twice as fast, so it takes a double share of the rows. The parts joined make one valid
// stream, the strips' checksums combined its Adler-32.
struct PngEncoder::Strip
{
    z_stream z{};
    bool zReady = false;
    ::libdeflate_compressor* last = nullptr;
    std::vector<std::uint8_t> out;
    std::size_t outSize = 0;
    std::uint32_t adler = 1;
    bool failed = false;

    ~Strip()
    {
        if (zReady)
            deflateEnd(&z);
        libdeflate_free_compressor(last);
    }

    void compress(const std::uint8_t* data, std::size_t size, bool isLast)
    {
        failed = true;
        adler = libdeflate_adler32(1, data, size);
        if (isLast) {
            if (!last && !(last = libdeflate_alloc_compressor(1)))
                return;
            const std::size_t capacity = libdeflate_deflate_compress_bound(last, size);
            if (out.size() < capacity)
                out.resize(capacity);
            outSize = libdeflate_deflate_compress(last, data, size, out.data(), out.size());
            failed = outSize == 0;
            return;
        }
        if (!zReady) {
            // Level 1, raw deflate (no zlib header), the default window and memory.
            if (deflateInit2(&z, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
                return;
            zReady = true;
        } else if (deflateReset(&z) != Z_OK) {
            return;
        }
        const std::size_t capacity = deflateBound(&z, static_cast<uLong>(size)) + 64;
        if (out.size() < capacity)
            out.resize(capacity);
        z.next_in = const_cast<Bytef*>(data);
        z.avail_in = static_cast<uInt>(size);
        z.next_out = out.data();
        z.avail_out = static_cast<uInt>(out.size());
        if (deflate(&z, Z_SYNC_FLUSH) != Z_OK || z.avail_in != 0)
            return;
        outSize = out.size() - z.avail_out;
        failed = false;
    }
};

namespace {

// Rows per strip at least: below this, threads cost more than they save.
constexpr int kMinStripRows = 64;
constexpr unsigned kMaxStrips = 16;

unsigned defaultThreads()
{
    return std::clamp(std::thread::hardware_concurrency(), 1u, kMaxStrips);
}

} // namespace

PngEncoder::PngEncoder() : PngEncoder(defaultThreads()) {}

PngEncoder::PngEncoder(unsigned threads)
    : m_compressor(libdeflate_alloc_compressor(1)), m_threads(std::clamp(threads, 1u, kMaxStrips))
{}

PngEncoder::~PngEncoder()
{
    libdeflate_free_compressor(m_compressor);
}

void PngEncoder::prepare(int width, int height)
{
    if (width <= 0 || height <= 0)
        return;
    // Touches every page once, so that the first real image finds its buffers ready.
    const std::size_t rawSize = (1 + static_cast<std::size_t>(width) * 4) * static_cast<std::size_t>(height);
    m_filtered.assign(std::max(rawSize, m_filtered.size()), 0);
    const std::size_t capacity = libdeflate_zlib_compress_bound(m_compressor, rawSize) + 64;
    m_png.assign(std::max(capacity, m_png.size()), 0);
}

void PngEncoder::release()
{
    std::vector<std::uint8_t>().swap(m_filtered);
    std::vector<std::uint8_t>().swap(m_png);
    for (const std::unique_ptr<Strip>& strip : m_strips) {
        std::vector<std::uint8_t>().swap(strip->out);
        strip->outSize = 0;
    }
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
    const auto filterRows = [&](int from, int to) {
        for (int y = from; y < to; ++y) {
            const std::uint8_t* row = frame.pixels + static_cast<std::size_t>(y) * frame.stride;
            const std::uint8_t* above = y == 0 ? nullptr : row - frame.stride;
            filterRowUp(m_filtered.data() + static_cast<std::size_t>(y) * rowBytes, row, above, frame.width);
        }
    };

    const unsigned strips =
        std::min<unsigned>(m_threads, static_cast<unsigned>(std::max(1, frame.height / kMinStripRows)));
    const std::size_t bound = libdeflate_zlib_compress_bound(m_compressor, rawSize) + 64;
    static constexpr std::uint8_t signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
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
    std::size_t compressed = 0;
    if (strips <= 1) {
        filterRows(0, frame.height);
        compressed = libdeflate_zlib_compress(m_compressor, m_filtered.data(), rawSize, idat + 8, bound);
    } else {
        while (m_strips.size() < strips)
            m_strips.push_back(std::make_unique<Strip>());
        // Shares of the rows: one for each zlib strip, two for the last (libdeflate) strip.
        const auto firstRow = [&](unsigned k) {
            return static_cast<int>(static_cast<std::int64_t>(frame.height) * k / (strips + 1));
        };
        const auto work = [&](unsigned k) {
            const int from = firstRow(k);
            const int to = k + 1 == strips ? frame.height : firstRow(k + 1);
            filterRows(from, to);
            m_strips[k]->compress(m_filtered.data() + static_cast<std::size_t>(from) * rowBytes,
                                  static_cast<std::size_t>(to - from) * rowBytes, k + 1 == strips);
        };
        {
            std::vector<std::jthread> helpers;
            helpers.reserve(strips - 1);
            for (unsigned k = 1; k < strips; ++k)
                helpers.emplace_back(work, k);
            work(0);
        } // the helpers are joined here
        std::uint8_t* out = idat + 8;
        out[0] = 0x78; // deflate, 32 KB window
        out[1] = 0x01; // fastest compression; header checksum
        std::size_t at = 2;
        std::uint32_t adler = 1;
        for (unsigned k = 0; k < strips; ++k) {
            const Strip& st = *m_strips[k];
            if (st.failed || at + st.outSize + 4 > bound)
                return Error("PNG: Komprimierung fehlgeschlagen");
            std::memcpy(out + at, st.out.data(), st.outSize);
            at += st.outSize;
            const int end = k + 1 == strips ? frame.height : firstRow(k + 1);
            const std::size_t len = static_cast<std::size_t>(end - firstRow(k)) * rowBytes;
            adler =
                k == 0
                    ? st.adler
                    : static_cast<std::uint32_t>(adler32_combine(adler, st.adler, static_cast<z_off_t>(len)));
        }
        putBE32(out + at, adler);
        compressed = at + 4;
    }
    if (compressed == 0 || compressed > 0x7FFFFFFF)
        return Error("PNG: Komprimierung fehlgeschlagen");
    beginChunk(idat, "IDAT", static_cast<std::uint32_t>(compressed));
    p = endChunk(idat, static_cast<std::uint32_t>(compressed));

    std::uint8_t* iend = p;
    beginChunk(iend, "IEND", 0);
    p = endChunk(iend, 0);
    return std::span<const std::uint8_t>(m_png.data(), static_cast<std::size_t>(p - m_png.data()));
}

PictureSize scaledPictureSize(int width, int height, std::int64_t targetWidth, std::int64_t targetHeight)
{
    if (targetWidth <= 0 || targetHeight <= 0 || width <= 0 || height <= 0 ||
        (width <= targetWidth && height <= targetHeight))
        return {width, height};
    // The side that limits more sets the scale; the other follows, rounded down, at least 1 pixel.
    if (static_cast<std::int64_t>(width) * targetHeight >= static_cast<std::int64_t>(height) * targetWidth) {
        const auto h = static_cast<int>(std::max<std::int64_t>(1, height * targetWidth / width));
        return {static_cast<int>(targetWidth), h};
    }
    const auto w = static_cast<int>(std::max<std::int64_t>(1, width * targetHeight / height));
    return {w, static_cast<int>(targetHeight)};
}

namespace {

std::int64_t floorDiv(std::int64_t a, std::int64_t b)
{
    const std::int64_t q = a / b;
    return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

int clampInt(std::int64_t v)
{
    return static_cast<int>(std::clamp<std::int64_t>(v, INT32_MIN, INT32_MAX));
}

} // namespace

int pictureCellStart(std::int64_t v, int screenSize, int pictureSize)
{
    if (pictureSize <= 0 || screenSize == pictureSize)
        return clampInt(v);
    // The first screen pixel x with x × picture / screen ≥ v: v × screen / picture, rounded up.
    return clampInt(-floorDiv(-v * screenSize, pictureSize));
}

int pictureToScreen(int v, int screenSize, int pictureSize)
{
    if (pictureSize <= 0 || screenSize == pictureSize)
        return v;
    const std::int64_t first = pictureCellStart(v, screenSize, pictureSize);
    const std::int64_t end = pictureCellStart(std::int64_t(v) + 1, screenSize, pictureSize);
    return clampInt(floorDiv(first + end - 1, 2));
}

int screenToPicture(int v, int screenSize, int pictureSize)
{
    if (screenSize <= 0 || screenSize == pictureSize)
        return v;
    return clampInt(floorDiv(static_cast<std::int64_t>(v) * pictureSize, screenSize));
}

namespace {

// Shrinks a frame with a box filter: every picture pixel is the mean of the screen pixels of its
// cell, the pixels that screenToPicture maps to it.
void scaleFrame(const platform::ScreenFrame& in, PictureSize size, std::vector<std::uint8_t>& out)
{
    const int w = size.width;
    const int h = size.height;
    out.resize(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4);
    std::vector<int> x0(static_cast<std::size_t>(w) + 1);
    for (int i = 0; i <= w; ++i)
        x0[static_cast<std::size_t>(i)] = pictureCellStart(i, in.width, w);
    std::vector<std::uint32_t> sums(static_cast<std::size_t>(w) * 3);
    for (int j = 0; j < h; ++j) {
        const int y0 = pictureCellStart(j, in.height, h);
        const int y1 = std::max(y0 + 1, pictureCellStart(j + 1, in.height, h));
        std::fill(sums.begin(), sums.end(), 0u);
        for (int y = y0; y < y1; ++y) {
            const std::uint8_t* row = in.pixels + static_cast<std::size_t>(y) * in.stride;
            for (int i = 0; i < w; ++i) {
                const int xa = x0[static_cast<std::size_t>(i)];
                const int xb = std::max(xa + 1, x0[static_cast<std::size_t>(i) + 1]);
                std::uint32_t b = 0, g = 0, r = 0;
                for (int x = xa; x < xb; ++x) {
                    b += row[x * 4];
                    g += row[x * 4 + 1];
                    r += row[x * 4 + 2];
                }
                sums[static_cast<std::size_t>(i) * 3] += b;
                sums[static_cast<std::size_t>(i) * 3 + 1] += g;
                sums[static_cast<std::size_t>(i) * 3 + 2] += r;
            }
        }
        std::uint8_t* o = out.data() + static_cast<std::size_t>(j) * static_cast<std::size_t>(w) * 4;
        for (int i = 0; i < w; ++i, o += 4) {
            const int xa = x0[static_cast<std::size_t>(i)];
            const int xb = std::max(xa + 1, x0[static_cast<std::size_t>(i) + 1]);
            const std::uint32_t n = static_cast<std::uint32_t>((xb - xa) * (y1 - y0));
            for (int c = 0; c < 3; ++c)
                o[c] = static_cast<std::uint8_t>(
                    (sums[static_cast<std::size_t>(i) * 3 + static_cast<std::size_t>(c)] + n / 2) / n);
            o[3] = 255;
        }
    }
}

// One screenshot at a time: the capture and the encoder keep their buffers between shots, which
// saves the page faults of fresh multi-megabyte buffers on every step of an agent.
struct ShotState
{
    std::mutex mu;
    PngEncoder encoder;
    std::vector<std::uint8_t> scaled;
};

ShotState& shotState()
{
    static ShotState state;
    return state;
}

Result<std::string> encodeBase64Png(PngEncoder& encoder, const platform::ScreenFrame& frame)
{
    Result<std::span<const std::uint8_t>> png = encoder.encode(frame);
    if (!png)
        return png.error();
    std::string out;
    appendBase64(out, *png);
    return out;
}

} // namespace

void desktopReleaseScreenshotBuffers(platform::ScreenCapture& screen)
{
    ShotState& st = shotState();
    std::lock_guard lock(st.mu);
    screen.releaseBuffers();
    st.encoder.release();
    std::vector<std::uint8_t>().swap(st.scaled);
}

void desktopPrepareScreenshots(platform::ScreenCapture& screen)
{
    ShotState& st = shotState();
    std::lock_guard lock(st.mu);
    platform::ScreenFrame frame;
    if (screen.capture(frame))
        return;
    (void)st.encoder.encode(frame);
}

Result<std::string> desktopScreenshot(platform::ScreenCapture& screen)
{
    return desktopScreenshotScaled(screen, 0, 0);
}

Result<std::string> desktopScreenshotScaled(platform::ScreenCapture& screen, std::int64_t targetWidth,
                                            std::int64_t targetHeight, PictureSize* picture)
{
    ShotState& st = shotState();
    std::lock_guard lock(st.mu);
    platform::ScreenFrame frame;
    if (Error err = screen.capture(frame))
        return err;
    const PictureSize size = scaledPictureSize(frame.width, frame.height, targetWidth, targetHeight);
    if (picture)
        *picture = size;
    if (size.width == frame.width && size.height == frame.height)
        return encodeBase64Png(st.encoder, frame);
    scaleFrame(frame, size, st.scaled);
    const platform::ScreenFrame small{size.width, size.height, static_cast<std::size_t>(size.width) * 4,
                                      st.scaled.data()};
    return encodeBase64Png(st.encoder, small);
}

Result<std::string> desktopZoom(platform::ScreenCapture& screen, ScreenRegion& region)
{
    ShotState& st = shotState();
    std::lock_guard lock(st.mu);
    platform::ScreenFrame frame;
    if (Error err = screen.capture(frame))
        return err;
    const std::int64_t left = std::max<std::int64_t>(region.x, 0);
    const std::int64_t top = std::max<std::int64_t>(region.y, 0);
    const std::int64_t right = std::min<std::int64_t>(std::int64_t(region.x) + region.width, frame.width);
    const std::int64_t bottom = std::min<std::int64_t>(std::int64_t(region.y) + region.height, frame.height);
    if (right <= left || bottom <= top)
        return Error("Ausschnitt liegt außerhalb des Bildschirms");
    region = ScreenRegion{static_cast<int>(left), static_cast<int>(top), static_cast<int>(right - left),
                          static_cast<int>(bottom - top)};
    const platform::ScreenFrame part{region.width, region.height, frame.stride,
                                     frame.pixels + static_cast<std::size_t>(top) * frame.stride +
                                         static_cast<std::size_t>(left) * 4};
    return encodeBase64Png(st.encoder, part);
}

std::string describeMonitors(const std::vector<platform::MonitorInfo>& monitors)
{
    std::string out;
    for (const platform::MonitorInfo& m : monitors) {
        if (!out.empty())
            out.push_back('\n');
        out += strformat("%s: %dx%d @ (%d,%d)%s, Skalierung %d %%", m.name.c_str(), m.width, m.height, m.left,
                         m.top, m.primary ? ", primär" : "", m.scalePercent);
    }
    return out;
}

} // namespace quorax

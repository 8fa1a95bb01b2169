#pragma once

// Turns the pixels of an X image (16, 24 or 32 bits per pixel, either byte order, any channel masks of
// a true-colour visual) into the rows of four bytes that ScreenFrame holds: blue, green, red, unused.

#include <bit>
#include <cstddef>
#include <cstdint>

namespace quorax::platform {

struct PixelLayout
{
    int bitsPerPixel = 32;
    bool msbFirst = false; // the image byte order: most significant byte first
    std::uint32_t redMask = 0xff0000;
    std::uint32_t greenMask = 0x00ff00;
    std::uint32_t blueMask = 0x0000ff;
};

inline bool pixelLayoutSupported(const PixelLayout& l)
{
    return (l.bitsPerPixel == 16 || l.bitsPerPixel == 24 || l.bitsPerPixel == 32) && l.redMask != 0 &&
           l.greenMask != 0 && l.blueMask != 0;
}

// Rows already in the frame's layout, usable without conversion.
inline bool isFrameLayout(const PixelLayout& l)
{
    return l.bitsPerPixel == 32 && !l.msbFirst && l.redMask == 0xff0000 && l.greenMask == 0x00ff00 &&
           l.blueMask == 0x0000ff;
}

// Bytes of one row of an image of this width, rows padded to scanlinePad bits.
inline std::size_t imageStride(int width, int bitsPerPixel, int scanlinePad)
{
    const std::size_t bits = static_cast<std::size_t>(width) * static_cast<std::size_t>(bitsPerPixel);
    const std::size_t pad = scanlinePad > 0 ? static_cast<std::size_t>(scanlinePad) : 8;
    return (bits + pad - 1) / pad * pad / 8;
}

namespace detail {

struct Channel
{
    std::uint32_t mask;
    int shift;
    std::uint32_t max;

    explicit Channel(std::uint32_t m)
        : mask(m), shift(m ? std::countr_zero(m) : 0), max(m ? (m >> (m ? std::countr_zero(m) : 0)) : 1)
    {}
    std::uint8_t operator()(std::uint32_t pixel) const
    {
        const std::uint32_t v = (pixel & mask) >> shift;
        if (max == 255)
            return static_cast<std::uint8_t>(v);
        if (max > 255) // more than 8 bits: keep the top ones
            return static_cast<std::uint8_t>(v >> (std::bit_width(max) - 8));
        return static_cast<std::uint8_t>((v * 255 + max / 2) / max);
    }
};

} // namespace detail

// Converts height rows of width pixels; dst rows are width × 4 bytes apart.
inline void convertToFrame(const std::uint8_t* src, std::size_t srcStride, int width, int height,
                           const PixelLayout& l, std::uint8_t* dst)
{
    const detail::Channel red(l.redMask), green(l.greenMask), blue(l.blueMask);
    const int bytes = l.bitsPerPixel / 8;
    for (int y = 0; y < height; ++y) {
        const std::uint8_t* p = src + static_cast<std::size_t>(y) * srcStride;
        std::uint8_t* out = dst + static_cast<std::size_t>(y) * static_cast<std::size_t>(width) * 4;
        for (int x = 0; x < width; ++x, p += bytes, out += 4) {
            std::uint32_t v = 0;
            if (l.msbFirst)
                for (int i = 0; i < bytes; ++i)
                    v = (v << 8) | p[i];
            else
                for (int i = bytes - 1; i >= 0; --i)
                    v = (v << 8) | p[i];
            out[0] = blue(v);
            out[1] = green(v);
            out[2] = red(v);
            out[3] = 255;
        }
    }
}

} // namespace quorax::platform

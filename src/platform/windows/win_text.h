#pragma once

// UTF-8 and UTF-16 for the Win32 layer, without Windows headers.

#include "core/utf8.h"

#include <cstdio>
#include <string>
#include <string_view>

namespace quorax::platform {

// Invalid UTF-8 bytes become U+FFFD.
inline std::wstring utf8ToWide(std::string_view s)
{
    std::wstring out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        char32_t cp;
        std::size_t len = decodeUtf8(s, i, cp);
        if (len == 0) {
            cp = 0xFFFD;
            len = 1;
        }
        i += len;
        if (cp > 0xFFFF) {
            cp -= 0x10000;
            out.push_back(static_cast<wchar_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<wchar_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<wchar_t>(cp));
        }
    }
    return out;
}

// Reads UTF-16 units up to the first zero unit (or n); an unpaired surrogate becomes U+FFFD.
inline std::string wideToUtf8(const wchar_t* w, std::size_t n = std::string::npos)
{
    std::string out;
    for (std::size_t i = 0; i < n && w[i] != 0; ++i) {
        char32_t cp = static_cast<char16_t>(w[i]);
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < n && w[i + 1] >= 0xDC00 && w[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<char16_t>(w[i + 1]) - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = 0xFFFD;
        }
        appendUtf8(out, cp);
    }
    return out;
}

template <typename... Args>
std::string winFormat(const char* fmt, Args... args)
{
    char buf[1024];
    std::snprintf(buf, sizeof buf, fmt, args...);
    return buf;
}

} // namespace quorax::platform

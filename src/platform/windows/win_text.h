#pragma once

// UTF-8 and UTF-16 for the Win32 layer, without Windows headers.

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
        const unsigned char b = static_cast<unsigned char>(s[i]);
        char32_t cp = 0xFFFD;
        std::size_t len = 1;
        if (b < 0x80) {
            cp = b;
        } else {
            const int need = b >= 0xF0 ? 3 : b >= 0xE0 ? 2 : b >= 0xC2 ? 1 : -1;
            if (need > 0 && i + static_cast<std::size_t>(need) < s.size()) {
                char32_t v = b & (0x3F >> need);
                bool ok = b < 0xF5;
                for (int k = 1; k <= need && ok; ++k) {
                    const unsigned char c = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
                    ok = (c & 0xC0) == 0x80;
                    v = (v << 6) | (c & 0x3F);
                }
                const char32_t min = need == 1 ? 0x80 : need == 2 ? 0x800 : 0x10000;
                if (ok && v >= min && v <= 0x10FFFF && !(v >= 0xD800 && v <= 0xDFFF)) {
                    cp = v;
                    len = static_cast<std::size_t>(need) + 1;
                }
            }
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
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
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

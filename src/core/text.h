#pragma once

#include "core/utf8.h"

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quorax {

// printf-style formatting into a std::string.
// Formats with the C library's printf rules; on Windows the C99-conforming mingw-w64 variant, which
// knows %zu and %lld.
#if defined(__MINGW32__)
#define QUORAX_PRINTF_FORMAT(fmt, args) __attribute__((format(gnu_printf, fmt, args)))
#else
#define QUORAX_PRINTF_FORMAT(fmt, args) __attribute__((format(printf, fmt, args)))
#endif

std::string strformat(const char* fmt, ...) QUORAX_PRINTF_FORMAT(1, 2);
std::string vstrformat(const char* fmt, va_list args) QUORAX_PRINTF_FORMAT(1, 0);

// Replaces every byte that is not part of a valid UTF-8 sequence by U+FFFD (one per byte).
std::string sanitizeUtf8(std::string_view s);
bool isValidUtf8(std::string_view s);

// Quotes a text the way the log's %q does: double quotes, backslash escapes for quotes, backslashes
// and characters that are not printable, printable Unicode kept as it is, invalid bytes as \xNN.
std::string goQuote(std::string_view s);

// Whether a JSON object key names a field: letter case does not matter (ASCII, plus the Kelvin sign
// for 'k' and the long s for 's'). fieldName must be ASCII.
bool keyMatchesField(std::string_view key, std::string_view fieldName);

// Whether the code point is ASCII or Unicode white space.
bool isSpaceChar(char32_t cp);

// Trims ASCII and Unicode white space at both ends.
std::string trimSpace(std::string_view s);

// The words of s: the runs between white space (ASCII and Unicode); invalid bytes belong to words.
std::vector<std::string_view> splitFields(std::string_view s);
// The words joined with one blank between them.
std::string joinFields(const std::vector<std::string_view>& words);

// Replaces every occurrence of from (not empty) by to, left to right, not looking into what was put in.
void replaceAll(std::string& s, std::string_view from, std::string_view to);

// Unicode lower case, character by character; invalid bytes become U+FFFD.
std::string toLowerUnicode(std::string_view s);

// A whole number with its thousands grouped by points, as German texts write it: "12.345".
std::string groupedNumber(std::uint64_t n);
// The first n characters of UTF-8 text (whole sequences; an invalid byte counts as one and becomes
// U+FFFD).
std::string firstChars(std::string_view s, std::size_t n);
// The number of Unicode characters of UTF-8 text (each invalid byte counts as one).
std::size_t utf8Length(std::string_view s);

} // namespace quorax

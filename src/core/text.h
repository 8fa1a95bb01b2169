#pragma once

#include <cstdarg>
#include <cstddef>
#include <string>
#include <string_view>

namespace quorax {

// printf-style formatting into a std::string.
std::string strformat(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string vstrformat(const char* fmt, va_list args) __attribute__((format(printf, 1, 0)));

// Decodes one UTF-8 sequence at s[i]. Returns its length (1 to 4) and stores the code point in cp, or
// returns 0 when the byte at i does not start a valid sequence (overlong forms, surrogates and values
// above U+10FFFF are invalid). i must be less than s.size().
std::size_t decodeUtf8(std::string_view s, std::size_t i, char32_t& cp);

// Appends the UTF-8 encoding of cp.
void appendUtf8(std::string& out, char32_t cp);

// Replaces every byte that is not part of a valid UTF-8 sequence by U+FFFD (one per byte).
std::string sanitizeUtf8(std::string_view s);
bool isValidUtf8(std::string_view s);

// Quotes a text the way the log's %q does: double quotes, backslash escapes for quotes, backslashes
// and characters that are not printable, printable Unicode kept as it is, invalid bytes as \xNN.
std::string goQuote(std::string_view s);

// Whether a JSON object key names a field: letter case does not matter (ASCII, plus the Kelvin sign
// for 'k' and the long s for 's'). fieldName must be ASCII.
bool keyMatchesField(std::string_view key, std::string_view fieldName);

// Trims ASCII and Unicode white space at both ends.
std::string trimSpace(std::string_view s);

// Unicode lower case, character by character; invalid bytes become U+FFFD.
std::string toLowerUnicode(std::string_view s);

} // namespace quorax

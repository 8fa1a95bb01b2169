#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorax {

// Appends s as a quoted JSON string. Escapes: \" \\ \b \f \n \r \t, other control characters as
// \u00XX; <, > and & as \u003c, \u003e, \u0026; U+2028 and U+2029 as \u2028, \u2029; every byte that
// is not valid UTF-8 as \ufffd. Everything else is written as it is.
void appendJsonString(std::string& out, std::string_view s);

// The shortest decimal text that reads back as the same 32-bit (bits = 32) or 64-bit float, plain
// for magnitudes from 1e-6 to below 1e21 and with an exponent otherwise ("1e-7", "1e+21"). No value
// for NaN and the infinities, which JSON cannot hold.
std::optional<std::string> formatJsonNumber(double value, int bits);

// Streams JSON text into a string, in the order of the calls. Compact style writes no white space;
// indented style writes one member per line, two blanks per level and a blank after each colon, with
// empty objects and arrays kept as {} and [].
class JsonWriter
{
public:
    enum class Style
    {
        Compact,
        Indented
    };

    explicit JsonWriter(std::string& out, Style style = Style::Compact);

    JsonWriter& beginObject();
    JsonWriter& endObject();
    JsonWriter& beginArray();
    JsonWriter& endArray();
    JsonWriter& key(std::string_view name);

    JsonWriter& string(std::string_view value);
    JsonWriter& boolean(bool value);
    JsonWriter& integer(std::int64_t value);
    JsonWriter& null();
    // False (and nothing written) for NaN and infinities.
    bool float32(float value);
    bool float64(double value);

private:
    void beforeValue();
    void newline();
    void open(char bracket);
    void close(char bracket);

    std::string& m_out;
    Style m_style;
    std::vector<int> m_counts; // members written so far, per open level
    bool m_afterKey = false;
};

} // namespace quorax

#include "core/json_writer.h"

#include "core/text.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace quorax {

namespace {

// Whether any of the 8 bytes in x needs a look of its own: not ASCII, a control character, or one of
// " \ < > &. Lets long plain runs (Base64 data) through eight bytes at a time.
inline bool chunkNeedsCare(std::uint64_t x)
{
    constexpr std::uint64_t ones = 0x0101010101010101ULL;
    constexpr std::uint64_t highs = 0x8080808080808080ULL;
    const auto hasZero = [](std::uint64_t v) { return (v - ones) & ~v & highs; };
    const auto hasByte = [&](unsigned char c) { return hasZero(x ^ (ones * c)); };
    const std::uint64_t below0x20 = (x - ones * 0x20) & ~x & highs;
    return (x & highs) | below0x20 | hasByte('"') | hasByte('\\') | hasByte('<') | hasByte('>') |
           hasByte('&');
}

} // namespace

void appendJsonString(std::string& out, std::string_view s)
{
    static const char hex[] = "0123456789abcdef";
    out.push_back('"');
    std::size_t start = 0; // first byte not yet copied
    std::size_t i = 0;
    const auto flush = [&] { out.append(s.data() + start, i - start); };
    while (i < s.size()) {
        if (i + 8 <= s.size()) {
            std::uint64_t chunk;
            std::memcpy(&chunk, s.data() + i, 8);
            if (!chunkNeedsCare(chunk)) {
                i += 8;
                continue;
            }
        }
        const unsigned char b = static_cast<unsigned char>(s[i]);
        if (b < 0x80) {
            if (b >= 0x20 && b != '"' && b != '\\' && b != '<' && b != '>' && b != '&') {
                ++i;
                continue;
            }
            flush();
            switch (b) {
            case '"':
                out.append("\\\"");
                break;
            case '\\':
                out.append("\\\\");
                break;
            case '\b':
                out.append("\\b");
                break;
            case '\f':
                out.append("\\f");
                break;
            case '\n':
                out.append("\\n");
                break;
            case '\r':
                out.append("\\r");
                break;
            case '\t':
                out.append("\\t");
                break;
            default:
                out.append("\\u00");
                out.push_back(hex[b >> 4]);
                out.push_back(hex[b & 0xF]);
            }
            start = ++i;
            continue;
        }
        char32_t cp;
        const std::size_t n = decodeUtf8(s, i, cp);
        if (n == 0) {
            flush();
            out.append("\\ufffd");
            start = ++i;
            continue;
        }
        if (cp == 0x2028 || cp == 0x2029) {
            flush();
            out.append(cp == 0x2028 ? "\\u2028" : "\\u2029");
            i += n;
            start = i;
            continue;
        }
        i += n;
    }
    flush();
    out.push_back('"');
}

namespace {

// Rewrites shortest scientific text ("-1.25e+02") in plain decimal form ("-125"). std::to_chars in fixed
// form is no substitute: for large integral values it prints the exact binary value instead of the
// shortest digits that read back the same.
std::string scientificToPlain(std::string_view sci)
{
    std::string out;
    if (sci.front() == '-') {
        out.push_back('-');
        sci.remove_prefix(1);
    }
    const std::size_t e = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e)) {
        if (c != '.')
            digits.push_back(c);
    }
    int exp = 0;
    std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);
    // The value is 0.d1d2d3... * 10^(exp + 1).
    const int point = exp + 1;
    if (point <= 0) {
        out.append("0.").append(static_cast<std::size_t>(-point), '0').append(digits);
    } else if (static_cast<std::size_t>(point) >= digits.size()) {
        out.append(digits).append(static_cast<std::size_t>(point) - digits.size(), '0');
    } else {
        out.append(digits, 0, static_cast<std::size_t>(point)).push_back('.');
        out.append(digits, static_cast<std::size_t>(point));
    }
    return out;
}

} // namespace

std::optional<std::string> formatJsonNumber(double value, int bits)
{
    if (std::isnan(value) || std::isinf(value))
        return std::nullopt;
    char buf[64];
    std::to_chars_result res;
    bool exponent;
    if (bits == 32) {
        const float f = static_cast<float>(value);
        const float mag = std::fabs(f);
        exponent = mag != 0 && (mag < 1e-6f || mag >= 1e21f);
        res = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
    } else {
        const double mag = std::fabs(value);
        exponent = mag != 0 && (mag < 1e-6 || mag >= 1e21);
        res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    }
    std::string out(buf, res.ptr);
    if (!exponent)
        return scientificToPlain(out);
    // "1e-07" becomes "1e-7".
    const std::size_t n = out.size();
    if (n >= 4 && out[n - 4] == 'e' && out[n - 3] == '-' && out[n - 2] == '0')
        out.erase(n - 2, 1);
    return out;
}

JsonWriter::JsonWriter(std::string& out, Style style) : m_out(out), m_style(style) {}

void JsonWriter::newline()
{
    m_out.push_back('\n');
    m_out.append(2 * m_counts.size(), ' ');
}

void JsonWriter::beforeValue()
{
    if (m_afterKey) {
        m_afterKey = false;
        return;
    }
    if (m_counts.empty())
        return;
    if (m_counts.back()++ > 0)
        m_out.push_back(',');
    if (m_style == Style::Indented)
        newline();
}

void JsonWriter::open(char bracket)
{
    beforeValue();
    m_out.push_back(bracket);
    m_counts.push_back(0);
}

void JsonWriter::close(char bracket)
{
    const int count = m_counts.back();
    m_counts.pop_back();
    if (m_style == Style::Indented && count > 0)
        newline();
    m_out.push_back(bracket);
}

JsonWriter& JsonWriter::beginObject()
{
    open('{');
    return *this;
}

JsonWriter& JsonWriter::endObject()
{
    close('}');
    return *this;
}

JsonWriter& JsonWriter::beginArray()
{
    open('[');
    return *this;
}

JsonWriter& JsonWriter::endArray()
{
    close(']');
    return *this;
}

JsonWriter& JsonWriter::key(std::string_view name)
{
    beforeValue();
    appendJsonString(m_out, name);
    m_out.push_back(':');
    if (m_style == Style::Indented)
        m_out.push_back(' ');
    m_afterKey = true;
    return *this;
}

JsonWriter& JsonWriter::string(std::string_view value)
{
    beforeValue();
    appendJsonString(m_out, value);
    return *this;
}

JsonWriter& JsonWriter::boolean(bool value)
{
    beforeValue();
    m_out.append(value ? "true" : "false");
    return *this;
}

JsonWriter& JsonWriter::integer(std::int64_t value)
{
    beforeValue();
    char buf[24];
    const auto res = std::to_chars(buf, buf + sizeof buf, value);
    m_out.append(buf, res.ptr);
    return *this;
}

JsonWriter& JsonWriter::null()
{
    beforeValue();
    m_out.append("null");
    return *this;
}

bool JsonWriter::float32(float value)
{
    const auto text = formatJsonNumber(value, 32);
    if (!text)
        return false;
    beforeValue();
    m_out.append(*text);
    return true;
}

bool JsonWriter::float64(double value)
{
    const auto text = formatJsonNumber(value, 64);
    if (!text)
        return false;
    beforeValue();
    m_out.append(*text);
    return true;
}

} // namespace quorax

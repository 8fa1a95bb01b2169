#include "core/text.h"

#include <QChar>

#include <cstdarg>
#include <cstdio>

namespace quorax {

std::string vstrformat(const char* fmt, va_list args)
{
    va_list copy;
    va_copy(copy, args);
    const int needed = std::vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    std::string out;
    if (needed > 0) {
        out.resize(static_cast<std::size_t>(needed));
        std::vsnprintf(out.data(), out.size() + 1, fmt, args);
    }
    return out;
}

std::string strformat(const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    std::string out = vstrformat(fmt, args);
    va_end(args);
    return out;
}

bool isValidUtf8(std::string_view s)
{
    char32_t cp;
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t n = decodeUtf8(s, i, cp);
        if (n == 0)
            return false;
        i += n;
    }
    return true;
}

std::string sanitizeUtf8(std::string_view s)
{
    if (isValidUtf8(s))
        return std::string(s);
    std::string out;
    out.reserve(s.size() + 16);
    char32_t cp;
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t n = decodeUtf8(s, i, cp);
        if (n == 0) {
            out.append("\xEF\xBF\xBD");
            ++i;
        } else {
            out.append(s.substr(i, n));
            i += n;
        }
    }
    return out;
}

namespace {

bool isPrintable(char32_t cp)
{
    if (cp >= 0x20 && cp < 0x7F)
        return true;
    if (cp < 0xA0)
        return false;
    switch (QChar::category(cp)) {
    case QChar::Mark_NonSpacing:
    case QChar::Mark_SpacingCombining:
    case QChar::Mark_Enclosing:
    case QChar::Number_DecimalDigit:
    case QChar::Number_Letter:
    case QChar::Number_Other:
    case QChar::Letter_Uppercase:
    case QChar::Letter_Lowercase:
    case QChar::Letter_Titlecase:
    case QChar::Letter_Modifier:
    case QChar::Letter_Other:
    case QChar::Punctuation_Connector:
    case QChar::Punctuation_Dash:
    case QChar::Punctuation_Open:
    case QChar::Punctuation_Close:
    case QChar::Punctuation_InitialQuote:
    case QChar::Punctuation_FinalQuote:
    case QChar::Punctuation_Other:
    case QChar::Symbol_Math:
    case QChar::Symbol_Currency:
    case QChar::Symbol_Modifier:
    case QChar::Symbol_Other:
        return true;
    default:
        return false;
    }
}

void appendHex(std::string& out, char32_t value, int digits)
{
    static const char hex[] = "0123456789abcdef";
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
        out.push_back(hex[(value >> shift) & 0xF]);
}

} // namespace

std::string goQuote(std::string_view s)
{
    std::string out;
    out.reserve(s.size() + 2);
    out.push_back('"');
    char32_t cp;
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t n = decodeUtf8(s, i, cp);
        if (n == 0) {
            out.append("\\x");
            appendHex(out, static_cast<unsigned char>(s[i]), 2);
            ++i;
            continue;
        }
        i += n;
        if (cp == '"' || cp == '\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(cp));
        } else if (isPrintable(cp)) {
            appendUtf8(out, cp);
        } else {
            switch (cp) {
            case '\a':
                out.append("\\a");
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
            case '\v':
                out.append("\\v");
                break;
            default:
                if (cp < 0x20 || cp == 0x7F) {
                    out.append("\\x");
                    appendHex(out, cp, 2);
                } else if (cp < 0x10000) {
                    out.append("\\u");
                    appendHex(out, cp, 4);
                } else {
                    out.append("\\U");
                    appendHex(out, cp, 8);
                }
            }
        }
    }
    out.push_back('"');
    return out;
}

bool keyMatchesField(std::string_view key, std::string_view fieldName)
{
    std::size_t f = 0;
    char32_t cp;
    for (std::size_t i = 0; i < key.size();) {
        const std::size_t n = decodeUtf8(key, i, cp);
        if (n == 0 || f >= fieldName.size())
            return false;
        i += n;
        char32_t folded;
        if (cp == 0x212A) // KELVIN SIGN
            folded = 'k';
        else if (cp == 0x017F) // LATIN SMALL LETTER LONG S
            folded = 's';
        else if (cp >= 'A' && cp <= 'Z')
            folded = cp + ('a' - 'A');
        else
            folded = cp;
        char expected = fieldName[f++];
        if (expected >= 'A' && expected <= 'Z')
            expected = static_cast<char>(expected + ('a' - 'A'));
        if (folded != static_cast<unsigned char>(expected))
            return false;
    }
    return f == fieldName.size();
}

bool isSpaceChar(char32_t cp)
{
    return cp == ' ' || (cp >= '\t' && cp <= '\r') || cp == 0x85 || cp == 0xA0 ||
           (cp > 0xFF && QChar::isSpace(cp));
}

std::string trimSpace(std::string_view s)
{
    const auto isSpaceAt = [&](std::size_t i, std::size_t& len) {
        char32_t cp;
        len = decodeUtf8(s, i, cp);
        return len != 0 && isSpaceChar(cp);
    };
    std::size_t begin = 0;
    std::size_t len;
    while (begin < s.size() && isSpaceAt(begin, len))
        begin += len;
    std::size_t end = s.size();
    while (end > begin) {
        // Step back to the start of the previous character.
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && end - start < 4)
            --start;
        if (!isSpaceAt(start, len) || start + len != end)
            break;
        end = start;
    }
    return std::string(s.substr(begin, end - begin));
}

std::string toLowerUnicode(std::string_view s)
{
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        const unsigned char b = static_cast<unsigned char>(s[i]);
        if (b < 0x80) {
            out.push_back(b >= 'A' && b <= 'Z' ? static_cast<char>(b + 32) : static_cast<char>(b));
            ++i;
            continue;
        }
        char32_t cp;
        const std::size_t len = decodeUtf8(s, i, cp);
        if (len == 0) {
            appendUtf8(out, 0xFFFD);
            ++i;
            continue;
        }
        appendUtf8(out, QChar::toLower(cp));
        i += len;
    }
    return out;
}

std::vector<std::string_view> splitFields(std::string_view s)
{
    std::vector<std::string_view> words;
    std::size_t start = std::string_view::npos;
    for (std::size_t i = 0; i < s.size();) {
        char32_t cp = 0;
        std::size_t len = decodeUtf8(s, i, cp);
        const bool space = len > 0 && isSpaceChar(cp);
        if (len == 0)
            len = 1;
        if (space) {
            if (start != std::string_view::npos)
                words.push_back(s.substr(start, i - start));
            start = std::string_view::npos;
        } else if (start == std::string_view::npos) {
            start = i;
        }
        i += len;
    }
    if (start != std::string_view::npos)
        words.push_back(s.substr(start));
    return words;
}

std::string joinFields(const std::vector<std::string_view>& words)
{
    std::string out;
    for (std::string_view w : words) {
        if (!out.empty())
            out.push_back(' ');
        out.append(w);
    }
    return out;
}

void replaceAll(std::string& s, std::string_view from, std::string_view to)
{
    for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
}

std::string groupedNumber(std::uint64_t n)
{
    std::string digits = std::to_string(n);
    for (std::size_t at = digits.size(); at > 3; at -= 3)
        digits.insert(at - 3, 1, '.');
    return digits;
}

std::size_t utf8Length(std::string_view s)
{
    std::size_t count = 0;
    for (std::size_t i = 0; i < s.size(); ++count) {
        char32_t cp;
        const std::size_t n = decodeUtf8(s, i, cp);
        i += n > 0 ? n : 1;
    }
    return count;
}

std::string firstChars(std::string_view s, std::size_t n)
{
    std::size_t i = 0;
    for (std::size_t k = 0; k < n && i < s.size(); ++k) {
        char32_t cp = 0;
        const std::size_t len = decodeUtf8(s, i, cp);
        i += len == 0 ? 1 : len;
    }
    return sanitizeUtf8(s.substr(0, i));
}

} // namespace quorax

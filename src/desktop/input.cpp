#include "core/text.h"
#include "desktop/desktop.h"

#include <array>
#include <cmath>
#include <limits>

namespace quorax {

using namespace std::chrono_literals;
using platform::InputRecord;

int truncateCoordinate(double value)
{
    if (std::isnan(value))
        return 0;
    if (value >= static_cast<double>(std::numeric_limits<int>::max()))
        return std::numeric_limits<int>::max();
    if (value <= static_cast<double>(std::numeric_limits<int>::min()))
        return std::numeric_limits<int>::min();
    return static_cast<int>(value); // truncates toward zero
}

const std::map<std::string, std::uint16_t, std::less<>>& keyNameToVK()
{
    static const std::map<std::string, std::uint16_t, std::less<>> table = [] {
        std::map<std::string, std::uint16_t, std::less<>> t = {
            {"ctrl", 0x11},   {"control", 0x11}, {"strg", 0x11},     {"alt", 0x12},         {"shift", 0x10},
            {"win", 0x5B},    {"meta", 0x5B},    {"return", 0x0D},   {"enter", 0x0D},       {"space", 0x20},
            {"tab", 0x09},    {"escape", 0x1B},  {"esc", 0x1B},      {"backspace", 0x08},   {"delete", 0x2E},
            {"del", 0x2E},    {"insert", 0x2D},  {"ins", 0x2D},      {"home", 0x24},        {"end", 0x23},
            {"pageup", 0x21}, {"pgup", 0x21},    {"pagedown", 0x22}, {"pgdown", 0x22},      {"left", 0x25},
            {"up", 0x26},     {"right", 0x27},   {"down", 0x28},     {"printscreen", 0x2C},
        };
        for (int i = 1; i <= 12; ++i)
            t.emplace("f" + std::to_string(i), static_cast<std::uint16_t>(0x70 + i - 1));
        return t;
    }();
    return table;
}

std::optional<std::uint16_t> virtualKeyFor(std::string_view part)
{
    const auto& table = keyNameToVK();
    if (auto it = table.find(part); it != table.end())
        return it->second;
    if (part.size() == 1) {
        const char c = part[0];
        if (c >= 'a' && c <= 'z')
            return static_cast<std::uint16_t>(c - 'a' + 'A');
        if (c >= '0' && c <= '9')
            return static_cast<std::uint16_t>(c);
    }
    return std::nullopt;
}

Error desktopMouseMove(platform::InputInjector& in, int x, int y)
{
    return in.setCursorPos(x, y);
}

Error desktopMouseClick(platform::InputInjector& in, int x, int y, std::string_view button, int count)
{
    if (Error err = in.setCursorPos(x, y))
        return err;
    in.pause(30ms);
    const std::string lower = toLowerUnicode(button);
    std::uint32_t down = platform::kMouseLeftDown;
    std::uint32_t up = platform::kMouseLeftUp;
    if (lower == "right") {
        down = platform::kMouseRightDown;
        up = platform::kMouseRightUp;
    } else if (lower == "middle") {
        down = platform::kMouseMiddleDown;
        up = platform::kMouseMiddleUp;
    }
    const std::array<InputRecord, 2> click = {InputRecord::mouse(down), InputRecord::mouse(up)};
    for (int i = 0; i < count; ++i) {
        in.sendInput(click);
        if (count > 1)
            in.pause(50ms);
    }
    return {};
}

Error desktopScroll(platform::InputInjector& in, int x, int y, std::int64_t amount,
                    std::string_view direction)
{
    if (Error err = in.setCursorPos(x, y))
        return err;
    const std::string dir = toLowerUnicode(direction);
    if (amount <= 0)
        amount = 3;
    // The wheel distance is a 32-bit field; an absurd amount saturates instead of wrapping round.
    constexpr std::int64_t maxNotches = std::numeric_limits<std::int32_t>::max() / platform::kWheelDelta;
    const std::int32_t units =
        static_cast<std::int32_t>(std::min(amount, maxNotches) * platform::kWheelDelta);
    InputRecord rec;
    if (dir == "up")
        rec = InputRecord::mouse(platform::kMouseWheel, units);
    else if (dir == "right")
        rec = InputRecord::mouse(platform::kMouseHWheel, units);
    else if (dir == "left")
        rec = InputRecord::mouse(platform::kMouseHWheel, -units);
    else
        rec = InputRecord::mouse(platform::kMouseWheel, -units);
    in.sendInput(std::span(&rec, 1));
    return {};
}

Error desktopDragAndDrop(platform::InputInjector& in, int x1, int y1, int x2, int y2)
{
    if (Error err = in.setCursorPos(x1, y1))
        return err;
    in.pause(50ms);
    const InputRecord down = InputRecord::mouse(platform::kMouseLeftDown);
    in.sendInput(std::span(&down, 1));
    in.pause(100ms);
    constexpr int steps = 15;
    for (int i = 1; i <= steps; ++i) {
        // 64-bit arithmetic: the distance between two 32-bit coordinates does not fit 32 bits.
        const std::int64_t x = x1 + (static_cast<std::int64_t>(x2) - x1) * i / steps;
        const std::int64_t y = y1 + (static_cast<std::int64_t>(y2) - y1) * i / steps;
        (void)in.setCursorPos(static_cast<int>(x), static_cast<int>(y));
        in.pause(15ms);
    }
    in.pause(50ms);
    const InputRecord up = InputRecord::mouse(platform::kMouseLeftUp);
    in.sendInput(std::span(&up, 1));
    return {};
}

namespace {

// The virtual keys of a combination, in order; fails on an unknown part and an empty combination.
Result<std::vector<std::uint16_t>> comboKeys(std::string_view combo)
{
    const std::string lower = toLowerUnicode(combo);
    std::vector<std::uint16_t> keys;
    std::size_t start = 0;
    while (start <= lower.size()) {
        std::size_t plus = lower.find('+', start);
        if (plus == std::string::npos)
            plus = lower.size();
        const std::string part = trimSpace(std::string_view(lower).substr(start, plus - start));
        start = plus + 1;
        if (part.empty())
            continue;
        const std::optional<std::uint16_t> vk = virtualKeyFor(part);
        if (!vk)
            return Error("unbekannte Taste: " + goQuote(part));
        keys.push_back(*vk);
    }
    if (keys.empty())
        return Error("leere Tastenkombination");
    return keys;
}

} // namespace

Result<std::vector<std::uint16_t>> comboVirtualKeys(std::string_view combo)
{
    return comboKeys(combo);
}

Error desktopKeyPress(platform::InputInjector& in, std::string_view combo)
{
    Result<std::vector<std::uint16_t>> parsed = comboKeys(combo);
    if (!parsed)
        return parsed.error();
    const std::vector<std::uint16_t>& keys = *parsed;
    std::vector<InputRecord> records;
    records.reserve(keys.size() * 2);
    for (std::uint16_t vk : keys)
        records.push_back(InputRecord::key(vk, 0, 0));
    for (auto it = keys.rbegin(); it != keys.rend(); ++it)
        records.push_back(InputRecord::key(*it, 0, platform::kKeyUp));
    in.sendInput(records);
    return {};
}

Error desktopHoldKey(platform::InputInjector& in, std::string_view combo, std::chrono::milliseconds duration)
{
    Result<std::vector<std::uint16_t>> parsed = comboKeys(combo);
    if (!parsed)
        return parsed.error();
    const std::vector<std::uint16_t>& keys = *parsed;
    std::vector<InputRecord> down;
    std::vector<InputRecord> up;
    for (std::uint16_t vk : keys)
        down.push_back(InputRecord::key(vk, 0, 0));
    for (auto it = keys.rbegin(); it != keys.rend(); ++it)
        up.push_back(InputRecord::key(*it, 0, platform::kKeyUp));
    // A batch of key-down records only: the keys stay down until the second batch.
    in.sendInput(down);
    in.pause(duration);
    in.sendInput(up);
    return {};
}

void desktopMouseButton(platform::InputInjector& in, std::string_view button, bool down)
{
    const std::string lower = toLowerUnicode(button);
    std::uint32_t flag = down ? platform::kMouseLeftDown : platform::kMouseLeftUp;
    if (lower == "right")
        flag = down ? platform::kMouseRightDown : platform::kMouseRightUp;
    else if (lower == "middle")
        flag = down ? platform::kMouseMiddleDown : platform::kMouseMiddleUp;
    const InputRecord rec = InputRecord::mouse(flag);
    in.sendInput(std::span(&rec, 1));
}

void desktopTypeText(platform::InputInjector& in, std::string_view text)
{
    std::array<InputRecord, 4> records;
    for (std::size_t i = 0; i < text.size();) {
        // "\r\n" is one line break: its "\r" is not typed.
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            ++i;
            continue;
        }
        char32_t cp;
        std::size_t len = decodeUtf8(text, i, cp);
        if (len == 0) {
            cp = 0xFFFD;
            len = 1;
        }
        i += len;
        std::size_t n = 0;
        const auto unit = [&](std::uint16_t u) {
            records[n++] = InputRecord::key(0, u, platform::kKeyUnicode);
            records[n++] = InputRecord::key(0, u, platform::kKeyUnicode | platform::kKeyUp);
        };
        if (cp > 0xFFFF) {
            const char32_t v = cp - 0x10000;
            unit(static_cast<std::uint16_t>(0xD800 + (v >> 10)));
            unit(static_cast<std::uint16_t>(0xDC00 + (v & 0x3FF)));
        } else {
            unit(static_cast<std::uint16_t>(cp));
        }
        in.sendInput(std::span(records.data(), n));
        in.pause(10ms);
    }
}

} // namespace quorax

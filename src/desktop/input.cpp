#include "core/text.h"
#include "desktop/desktop.h"

#include <array>
#include <cmath>
#include <limits>

namespace quorax {

using namespace std::chrono_literals;
using platform::InputEvent;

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

const std::map<std::string, platform::Key, std::less<>>& keyNames()
{
    using platform::Key;
    static const std::map<std::string, Key, std::less<>> table = [] {
        std::map<std::string, Key, std::less<>> t = {
            {"ctrl", Key::Control},      {"control", Key::Control},
            {"strg", Key::Control},      {"alt", Key::Alt},
            {"shift", Key::Shift},       {"win", Key::Super},
            {"meta", Key::Super},        {"return", Key::Return},
            {"enter", Key::Return},      {"space", Key::Space},
            {"tab", Key::Tab},           {"escape", Key::Escape},
            {"esc", Key::Escape},        {"backspace", Key::BackSpace},
            {"delete", Key::Delete},     {"del", Key::Delete},
            {"insert", Key::Insert},     {"ins", Key::Insert},
            {"home", Key::Home},         {"end", Key::End},
            {"pageup", Key::PageUp},     {"pgup", Key::PageUp},
            {"pagedown", Key::PageDown}, {"pgdown", Key::PageDown},
            {"left", Key::Left},         {"up", Key::Up},
            {"right", Key::Right},       {"down", Key::Down},
            {"printscreen", Key::Print},
        };
        for (int i = 1; i <= 12; ++i)
            t.emplace("f" + std::to_string(i), platform::functionKey(i));
        return t;
    }();
    return table;
}

std::optional<platform::Key> keyFor(std::string_view part)
{
    const auto& table = keyNames();
    if (auto it = table.find(part); it != table.end())
        return it->second;
    if (part.size() == 1) {
        const char c = part[0];
        if (c >= 'a' && c <= 'z')
            return platform::letterKey(c);
        if (c >= '0' && c <= '9')
            return platform::digitKey(c);
    }
    return std::nullopt;
}

platform::PointerButton pointerButton(std::string_view name)
{
    const std::string lower = toLowerUnicode(name);
    if (lower == "right")
        return platform::PointerButton::Right;
    if (lower == "middle")
        return platform::PointerButton::Middle;
    return platform::PointerButton::Left;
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
    const platform::PointerButton b = pointerButton(button);
    const std::array<InputEvent, 2> click = {InputEvent::buttonDown(b), InputEvent::buttonUp(b)};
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
    // The notch count is a 32-bit field, which Windows multiplies by 120: an absurd amount saturates
    // instead of wrapping round.
    constexpr std::int64_t maxNotches = std::numeric_limits<std::int32_t>::max() / 120;
    const std::int32_t notches = static_cast<std::int32_t>(std::min(amount, maxNotches));
    using platform::WheelAxis;
    InputEvent rec;
    if (dir == "up")
        rec = InputEvent::wheel(WheelAxis::Vertical, notches);
    else if (dir == "right")
        rec = InputEvent::wheel(WheelAxis::Horizontal, notches);
    else if (dir == "left")
        rec = InputEvent::wheel(WheelAxis::Horizontal, -notches);
    else
        rec = InputEvent::wheel(WheelAxis::Vertical, -notches);
    in.sendInput(std::span(&rec, 1));
    return {};
}

Error desktopDragAndDrop(platform::InputInjector& in, int x1, int y1, int x2, int y2)
{
    if (Error err = in.setCursorPos(x1, y1))
        return err;
    in.pause(50ms);
    const InputEvent down = InputEvent::buttonDown(platform::PointerButton::Left);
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
    const InputEvent up = InputEvent::buttonUp(platform::PointerButton::Left);
    in.sendInput(std::span(&up, 1));
    return {};
}

Result<std::vector<platform::Key>> comboKeys(std::string_view combo)
{
    const std::string lower = toLowerUnicode(combo);
    std::vector<platform::Key> keys;
    std::size_t start = 0;
    while (start <= lower.size()) {
        std::size_t plus = lower.find('+', start);
        if (plus == std::string::npos)
            plus = lower.size();
        const std::string part = trimSpace(std::string_view(lower).substr(start, plus - start));
        start = plus + 1;
        if (part.empty())
            continue;
        const std::optional<platform::Key> key = keyFor(part);
        if (!key)
            return Error("unbekannte Taste: " + goQuote(part));
        keys.push_back(*key);
    }
    if (keys.empty())
        return Error("leere Tastenkombination");
    return keys;
}

Error desktopKeyPress(platform::InputInjector& in, std::string_view combo)
{
    Result<std::vector<platform::Key>> parsed = comboKeys(combo);
    if (!parsed)
        return parsed.error();
    const std::vector<platform::Key>& keys = *parsed;
    std::vector<InputEvent> records;
    records.reserve(keys.size() * 2);
    for (platform::Key k : keys)
        records.push_back(InputEvent::keyDown(k));
    for (auto it = keys.rbegin(); it != keys.rend(); ++it)
        records.push_back(InputEvent::keyUp(*it));
    in.sendInput(records);
    return {};
}

Error desktopHoldKey(platform::InputInjector& in, std::string_view combo, std::chrono::milliseconds duration)
{
    Result<std::vector<platform::Key>> parsed = comboKeys(combo);
    if (!parsed)
        return parsed.error();
    const std::vector<platform::Key>& keys = *parsed;
    std::vector<InputEvent> down;
    std::vector<InputEvent> up;
    for (platform::Key k : keys)
        down.push_back(InputEvent::keyDown(k));
    for (auto it = keys.rbegin(); it != keys.rend(); ++it)
        up.push_back(InputEvent::keyUp(*it));
    // A batch of key-down events only: the keys stay down until the second batch.
    in.sendInput(down);
    in.pause(duration);
    in.sendInput(up);
    return {};
}

void desktopMouseButton(platform::InputInjector& in, std::string_view button, bool down)
{
    const platform::PointerButton b = pointerButton(button);
    const InputEvent rec = down ? InputEvent::buttonDown(b) : InputEvent::buttonUp(b);
    in.sendInput(std::span(&rec, 1));
}

void desktopTypeText(platform::InputInjector& in, std::string_view text)
{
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
        const InputEvent stroke = InputEvent::typed(cp);
        in.sendInput(std::span(&stroke, 1));
        in.pause(10ms);
    }
}

} // namespace quorax

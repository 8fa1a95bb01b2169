#include "platform/desktop.h"

#include "core/text.h"

namespace quorax::platform {

std::string keyName(Key key)
{
    const int k = static_cast<int>(key);
    if (key >= Key::F1 && key <= Key::F12)
        return "f" + std::to_string(k - static_cast<int>(Key::F1) + 1);
    if (key >= Key::A && key <= Key::Z)
        return std::string(1, static_cast<char>('a' + k - static_cast<int>(Key::A)));
    if (key >= Key::Digit0 && key <= Key::Digit9)
        return std::string(1, static_cast<char>('0' + k - static_cast<int>(Key::Digit0)));
    switch (key) {
    case Key::Control:
        return "ctrl";
    case Key::Alt:
        return "alt";
    case Key::Shift:
        return "shift";
    case Key::Super:
        return "win";
    case Key::Return:
        return "return";
    case Key::Space:
        return "space";
    case Key::Tab:
        return "tab";
    case Key::Escape:
        return "escape";
    case Key::BackSpace:
        return "backspace";
    case Key::Delete:
        return "delete";
    case Key::Insert:
        return "insert";
    case Key::Home:
        return "home";
    case Key::End:
        return "end";
    case Key::PageUp:
        return "pageup";
    case Key::PageDown:
        return "pagedown";
    case Key::Left:
        return "left";
    case Key::Up:
        return "up";
    case Key::Right:
        return "right";
    case Key::Down:
        return "down";
    case Key::Print:
        return "printscreen";
    default:
        return strformat("key%d", k);
    }
}

namespace {

const char* buttonName(PointerButton b)
{
    switch (b) {
    case PointerButton::Right:
        return "right";
    case PointerButton::Middle:
        return "middle";
    case PointerButton::Left:
        break;
    }
    return "left";
}

} // namespace

std::string describeInputEvent(const InputEvent& e)
{
    switch (e.type) {
    case InputEvent::Type::ButtonDown:
        return std::string("down:") + buttonName(e.button);
    case InputEvent::Type::ButtonUp:
        return std::string("up:") + buttonName(e.button);
    case InputEvent::Type::Wheel:
        return strformat("%s:%d", e.axis == WheelAxis::Vertical ? "wheel" : "hwheel", e.notches);
    case InputEvent::Type::KeyDown:
        return "keydown:" + keyName(e.key);
    case InputEvent::Type::KeyUp:
        return "keyup:" + keyName(e.key);
    case InputEvent::Type::Character:
        return strformat("char:U+%04X", static_cast<unsigned>(e.character));
    }
    return "?";
}

} // namespace quorax::platform

#pragma once

#include "core/bounded_queue.h"
#include "core/error.h"

#include <cstdint>
#include <functional>

namespace quorax::platform {

// Takes Ctrl+Alt+Shift with the key of a letter or digit (its virtual key, 'A'…'Z' or '0'…'9') for
// this program on the whole desktop, whatever window has the focus and whatever lock keys (Caps Lock,
// Num Lock, Scroll Lock) are on, and runs pressed on the calling thread each time the user presses it,
// until cancel fires; then gives the key back. The key stays taken across keyboard layout changes.
// ready runs once the key is taken. Returns at once with the error, without calling either, when the
// key cannot be taken (another program holds it, no desktop); otherwise returns nothing once cancel
// fired. A blocking call for a task of its own.
Error watchGlobalHotkey(std::uint16_t vk, const std::function<void()>& ready,
                        const std::function<void()>& pressed, DoneSignal& cancel);

} // namespace quorax::platform

#pragma once

// Floating top-level windows: shaped ones, which show, and take the pointer on, only a set of
// rectangles (everywhere else the desktop and the windows below show through and get the clicks),
// and ones that stay out of the task bar and the pager.

#include <cstdint>
#include <vector>

namespace quorax::platform {

// One rectangle of a window's shape, in the window's own pixels.
struct ShapeRect
{
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;

    bool operator==(const ShapeRect&) const = default;
};

// Restricts the top-level window nativeWindow (the window system's handle: an X window id) to the
// union of rects, both for what it shows and for where it takes pointer input. An empty list makes
// the whole window see-through. False when the window system offers no such shaping here or refused
// the request; the caller then falls back to what its toolkit offers.
bool setWindowShape(std::uintptr_t nativeWindow, const std::vector<ShapeRect>& rects);

// Asks the window manager to leave the top-level window out of the task bar and the pager; call it
// each time before the window is shown (a window manager may forget the state of a hidden window).
// False when the request could not be made.
bool keepOffTaskbar(std::uintptr_t nativeWindow);

} // namespace quorax::platform

#pragma once

// Shaped top-level windows: a window that shows, and takes the pointer on, only a set of rectangles;
// everywhere else the desktop and the windows below show through and get the clicks.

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

} // namespace quorax::platform

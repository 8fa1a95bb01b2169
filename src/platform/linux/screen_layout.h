#pragma once

// Where the monitors of the X screen are. The primary monitor (RandR's primary output, else the first
// active one, else the whole root window) is the origin of every coordinate the desktop commands use.

#include "platform/desktop.h"

#include <string>
#include <vector>

namespace quorax::platform {

class X11Connection;

// One monitor as the X server reports it, in root-window coordinates.
struct RawMonitor
{
    std::string name;
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool primary = false;
};

struct ScreenLayout
{
    // The primary monitor's rectangle in root-window coordinates.
    int originX = 0;
    int originY = 0;
    int width = 0;
    int height = 0;
    // Every monitor, the primary one first, relative to the primary monitor's top-left corner.
    std::vector<MonitorInfo> monitors;
};

// Picks the primary monitor among the reported ones: the one marked primary, else the first with an
// area; with none of either, the whole root window (rootWidth × rootHeight) named "screen".
ScreenLayout layoutFromMonitors(const std::vector<RawMonitor>& reported, int rootWidth, int rootHeight,
                                int scalePercent);

// The layout of the connection's screen now (RandR 1.5 monitors, or the root window without them).
ScreenLayout readScreenLayout(X11Connection& x);

// The user interface's scale from the "Xft.dpi" resource (96 dpi is 100 %); 100 without it.
int scalePercentFromResources(std::string_view resources);

} // namespace quorax::platform

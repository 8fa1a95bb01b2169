#pragma once

// What the agent needs to know about the system it drives: the operating system, the session and the
// desktop backend, the command interpreter, the language and keyboard, and the monitors.

#include "platform/desktop.h"

#include <string>
#include <vector>

namespace quorax::platform {

// Each text is empty where the system does not tell.
struct PlatformFacts
{
    std::string os;        // "linux" or "windows"
    std::string osName;    // "Debian GNU/Linux 12 (bookworm)", "Windows 11 Pro"
    std::string osVersion; // "12"; on Windows major.minor.build: "10.0.22631"
    std::string session;   // sessionType(): "x11", "wayland", "windows", "none"
    std::string desktop;   // the desktop environment: "GNOME", "KDE", "ubuntu:GNOME"
    std::string backend;   // desktopBackendName(): "xcb", "wlroots", "portal", "windows"
    std::string shell;     // the interpreter shell_exec runs: "/bin/sh", "cmd.exe"
    std::string locale;    // "de_DE.UTF-8", "de-DE"
    std::string keyboard;  // the keyboard layout: "de", "de,us", "de(nodeadkeys)", or a Windows KLID
    std::vector<MonitorInfo> monitors; // the primary one first

    bool operator==(const PlatformFacts&) const = default;
};

// Reads the facts now, the monitors from os.screen and the interpreter from os.shell. Cheap: a small
// file and a few round trips to the display server; callable from any thread.
PlatformFacts readPlatformFacts(DesktopPlatform& os);

// The part of the facts this system's own sources tell (os, osName, osVersion, desktop, locale,
// keyboard), the others left empty. Implemented once per system.
PlatformFacts readSystemFacts();

} // namespace quorax::platform

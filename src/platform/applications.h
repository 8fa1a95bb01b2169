#pragma once

// The programs that do common desktop jobs on this system, for opening an application by the name a
// user would say.

#include <string>
#include <vector>

namespace quorax::platform {

enum class AppKind
{
    Spreadsheet,
    WordProcessor,
    Presentation,
    Mail,
    Notes,
    Database,
    TextEditor,
    RichTextEditor,
    Paint,
    Calculator,
    FileManager,
    CommandPrompt,
    PowerShell,
    TaskManager,
    SettingsEditor,
    ScreenCapture,
    Chrome,
    Firefox,
    Edge,
};

// The programs for the job, most common first; the first one installed is the one to start.
inline std::vector<std::string> programsFor(AppKind kind)
{
    switch (kind) {
#ifdef _WIN32
    case AppKind::Spreadsheet:
        return {"excel.exe"};
    case AppKind::WordProcessor:
        return {"winword.exe"};
    case AppKind::Presentation:
        return {"powerpnt.exe"};
    case AppKind::Mail:
        return {"outlook.exe"};
    case AppKind::Notes:
        return {"onenote.exe"};
    case AppKind::Database:
        return {"msaccess.exe"};
    case AppKind::TextEditor:
        return {"notepad.exe"};
    case AppKind::RichTextEditor:
        return {"wordpad.exe"};
    case AppKind::Paint:
        return {"mspaint.exe"};
    case AppKind::Calculator:
        return {"calc.exe"};
    case AppKind::FileManager:
        return {"explorer.exe"};
    case AppKind::CommandPrompt:
        return {"cmd.exe"};
    case AppKind::PowerShell:
        return {"powershell.exe"};
    case AppKind::TaskManager:
        return {"taskmgr.exe"};
    case AppKind::SettingsEditor:
        return {"regedit.exe"};
    case AppKind::ScreenCapture:
        return {"SnippingTool.exe"};
    case AppKind::Chrome:
        return {"chrome.exe"};
    case AppKind::Firefox:
        return {"firefox.exe"};
    case AppKind::Edge:
        return {"msedge.exe"};
#else
    // The programs that do the same job on a Linux desktop.
    case AppKind::Spreadsheet:
        return {"localc", "gnumeric"};
    case AppKind::WordProcessor:
        return {"lowriter", "abiword"};
    case AppKind::Presentation:
        return {"loimpress"};
    case AppKind::Mail:
        return {"thunderbird", "evolution"};
    case AppKind::Notes:
        return {"xournalpp", "joplin"};
    case AppKind::Database:
        return {"lobase"};
    case AppKind::TextEditor:
        return {"gedit", "gnome-text-editor", "kate", "mousepad", "xed", "pluma", "featherpad"};
    case AppKind::RichTextEditor:
        return {"lowriter", "abiword"};
    case AppKind::Paint:
        return {"kolourpaint", "pinta", "drawing", "gimp"};
    case AppKind::Calculator:
        return {"gnome-calculator", "kcalc", "galculator", "mate-calc", "qalculate-gtk"};
    case AppKind::FileManager:
        return {"nautilus", "dolphin", "thunar", "nemo", "caja", "pcmanfm"};
    case AppKind::CommandPrompt:
        return {"x-terminal-emulator", "gnome-terminal", "konsole", "xfce4-terminal", "xterm"};
    case AppKind::PowerShell:
        return {"pwsh", "x-terminal-emulator", "gnome-terminal", "konsole", "xterm"};
    case AppKind::TaskManager:
        return {"gnome-system-monitor", "plasma-systemmonitor", "ksysguard", "xfce4-taskmanager"};
    case AppKind::SettingsEditor:
        return {"dconf-editor"};
    case AppKind::ScreenCapture:
        return {"gnome-screenshot", "spectacle", "flameshot", "xfce4-screenshooter"};
    case AppKind::Chrome:
        return {"google-chrome", "google-chrome-stable", "chromium", "chromium-browser"};
    case AppKind::Firefox:
        return {"firefox", "firefox-esr"};
    case AppKind::Edge:
        return {"microsoft-edge", "microsoft-edge-stable"};
#endif
    }
    return {};
}

} // namespace quorax::platform

#pragma once

// The updater script that swaps the program files on Windows. Free of Windows headers so that its
// exact bytes are checked everywhere.

#include <string>
#include <string_view>

namespace quorax::platform {

// The script's text: 15 lines, each ended by a line feed alone, UTF-8 (the console is switched to
// code page 65001 first, so paths with non-ASCII characters survive). It waits 2 seconds, then until
// no process named "quorax.exe" runs, moves exe to old and update to exe, starts exe, waits 3 seconds,
// deletes old and then itself. The paths are UTF-8.
inline std::string updaterScript(std::string_view exe, std::string_view old, std::string_view update)
{
    std::string s;
    const auto line = [&s](std::string_view text) {
        s += text;
        s += '\n';
    };
    const auto quoted = [](std::string_view path) { return "\"" + std::string(path) + "\""; };
    line("@echo off");
    line("chcp 65001 >nul");
    line("timeout /t 2 /nobreak >nul");
    line(":waitloop");
    line("tasklist /fi \"imagename eq quorax.exe\" 2>nul | find /i \"quorax.exe\" >nul");
    line("if not errorlevel 1 (");
    line("    timeout /t 1 /nobreak >nul");
    line("    goto waitloop");
    line(")");
    line("move /y " + quoted(exe) + " " + quoted(old) + " >nul");
    line("move /y " + quoted(update) + " " + quoted(exe) + " >nul");
    line("start \"\" " + quoted(exe));
    line("timeout /t 3 /nobreak >nul");
    line("del " + quoted(old) + " >nul 2>&1");
    line("del \"%~f0\"");
    return s;
}

} // namespace quorax::platform

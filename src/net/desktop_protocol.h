#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quorax {

// A desktop command of the agent, the fields of a "desktop_command" message. Absent keys leave the
// zero value.
struct DesktopCommand
{
    std::string Action;
    std::string RequestID;
    double X = 0;
    double Y = 0;
    double X2 = 0;
    double Y2 = 0;
    std::string Button;
    std::string Text;
    std::string Key;
    std::string Cmd;
    std::string URL;
    std::int64_t Amount = 0;
    std::string Direction;
    std::int64_t Width = 0;
    std::int64_t Height = 0;
    std::string WindowID;
    // Beyond the specified fields, each optional (0 when absent):
    std::int64_t DurationMs = 0;  // "duration_ms": "hold_key", "wait"
    std::int64_t ScaleWidth = 0;  // "scale_width", "scale_height": the command's coordinates are
    std::int64_t ScaleHeight = 0; // pixels of a screenshot scaled to fit this size
    std::int64_t TimeoutMs = 0;   // "timeout_ms": "shell_exec" ends the command after this long
    // The user interface's elements ("ui_tree" and the actions on its elements):
    std::string Element;          // "element": an element of the last "ui_tree", by its id ("e12")
    std::string Scope;            // "scope": "desktop" for the tree of the whole desktop
    std::int64_t Depth = 0;       // "depth": how many levels the tree lists
    std::int64_t MaxElements = 0; // "max_elements": the most elements it lists

    bool operator==(const DesktopCommand&) const = default;
};

// The result of one desktop command, sent back to the server as a "desktop_result" message.
struct DesktopResult
{
    std::string Action;
    std::string RequestID;
    std::string Output;
    std::string Data;
    std::string Error;
    std::int64_t ExitCode = 0;

    bool operator==(const DesktopResult&) const = default;
};

// The "desktop_result" message: compact JSON, keys in alphabetical order, every value a string
// except exit_code.
std::string encodeDesktopResult(const DesktopResult& result, std::string_view token);

} // namespace quorax

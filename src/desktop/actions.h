#pragma once

// The desktop actions the agent can send, as one table: each row names the action, its kind, its
// handler and the command keys it reads. The dispatcher, the activity log and the rules all read it.

#include "net/desktop_protocol.h"

#include <span>
#include <string_view>

namespace quorax {

// The kinds of desktop commands, as the user thinks of them. The JSON keys are stable.
enum class ActivityKind
{
    Screen,    // "screen": screenshots, zoom, monitors, the system's facts, the pointer's position, waiting
    Input,     // "input": mouse and keyboard
    Clipboard, // "clipboard"
    Open,      // "open": programs and web pages
    Shell,     // "shell"
    Windows,   // "windows"
    Other,     // "other": an action this program does not know
};

struct ActionContext;
using ActionHandler = void (*)(const ActionContext& context, DesktopResult& result);

struct DesktopAction
{
    std::string_view name;
    ActivityKind kind;
    ActionHandler run; // null for an action named before it can be carried out
    // The command's keys the handler reads besides "action" and "request_id", blank-separated.
    std::string_view keys;
};

std::span<const DesktopAction> desktopActions();
// The row of an action, or null for one this program does not know.
const DesktopAction* findDesktopAction(std::string_view name);

} // namespace quorax

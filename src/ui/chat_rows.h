#pragma once

#include "core/chat_message.h"

#include <functional>
#include <string>

class QWidget;

namespace quorax {

// The selection box and the clicks of a message row.
struct MessageRowActions
{
    bool selectionBox = false;               // selection mode: a box at the row's left edge
    bool ticked = false;                     // the box starts ticked
    std::function<void()> onTap;             // primary click on the bubble; unset: ignored
    std::function<void()> onRight;           // secondary (right) click on the bubble
    std::function<void(bool ticked)> onTick; // the box was ticked or unticked
};

// The row of one message: a "user" bubble at the right as wide as its text, a "status" line centred
// without time, box or clicks, and for every other role the agent's wrapping bubble after its badge;
// the bubbles with their time stamp above them.
QWidget* buildMessageRow(const ChatMessage& msg, const MessageRowActions& actions);
// The separator before the first message of a calendar day: the date between two lines.
QWidget* buildDateSeparator(MessageTime time);
// A debug line: "🔍 " and the text, dimmed, inset.
QWidget* buildDebugRow(const std::string& text);
// A statistics line: the text, dimmed and italic.
QWidget* buildStatsRow(const std::string& text);

} // namespace quorax

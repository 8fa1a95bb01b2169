#pragma once

#include "core/chat_message.h"

#include <QString>

namespace quorax {

// The day of a date separator, in local time: "Montag, 14. Dezember 2026".
QString germanDate(MessageTime t);
// The time stamp of a message, in local time: "09:05".
QString clockTime(MessageTime t);

} // namespace quorax

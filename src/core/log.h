#pragma once

#include "core/text.h"

#include <functional>
#include <string_view>

namespace quorax {

// The process log: one line per call on standard error, prefixed with the local date and time
// ("2026/12/15 11:39:55 "). Callers put a bracketed tag first: logf("[audio] Nicht verfügbar: %s", ...).
// Safe to call from any thread; a line is never interleaved with another.
void logLine(std::string_view line);
void logf(const char* fmt, ...) QUORAX_PRINTF_FORMAT(1, 2);

// Routes Qt's own warnings through the process log.
void installQtLogHandler();

// Tests capture log lines (without the time prefix) instead of writing them to standard error.
// An empty function restores standard error.
using LogSink = std::function<void(std::string_view line)>;
void setLogSinkForTesting(LogSink sink);

} // namespace quorax

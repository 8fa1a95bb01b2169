#pragma once

#include <cstdint>
#include <string>

namespace quorax {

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

} // namespace quorax

#pragma once

#include "core/error.h"

#include <QByteArray>

#include <optional>
#include <string>
#include <string_view>

namespace quorax {

// One authenticated request to the agent server's HTTP API. Sends "X-API-Key" always and
// "Content-Type: application/json" with a body (already encoded JSON). The whole exchange is limited
// to 30 seconds; TLS is verified against the system's trust store; no proxy; redirects are followed
// only within the same server, so the key never travels elsewhere. Returns the body on status 200,
// otherwise the error ("HTTP 401" for another status). Blocks its caller: call it from a background
// thread.
Result<QByteArray> quoraxHTTP(std::string_view method, std::string_view url, std::string_view apiKey,
                              std::optional<std::string_view> jsonBody = std::nullopt);

// The API's base address for a WebSocket address: "/ws" and then a final "/" removed, "wss://"
// becomes "https://" and "ws://" becomes "http://".
std::string wsURLToHTTPS(std::string_view url);

// Whether the endpoint accepts a WebSocket handshake within 5 seconds. Sends nothing, and closes the
// connection at once without a close frame. Blocks its caller.
Error testConnection(std::string_view url);

} // namespace quorax

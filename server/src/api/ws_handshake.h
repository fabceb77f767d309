#pragma once
// The WebSocket handshake checks of "/api/ws", in their fixed order, before the switch.
#include <optional>
#include <string_view>

#include "api/api_response.h"

namespace wendrill {

struct WsHandshakeHead {
  std::string_view method;
  std::optional<std::string_view> connection;
  std::optional<std::string_view> upgrade;
  std::optional<std::string_view> key;
  std::optional<std::string_view> version;
  // The request's HTTP version (11 for HTTP/1.1); HTTP/1.0 has no protocol switch.
  unsigned http_version = 11;
};

// The plain-text refusal, or none when the connection may switch.
std::optional<ApiResponse> ws_handshake_refusal(const WsHandshakeHead& head);

}  // namespace wendrill

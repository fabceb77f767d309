/*
 * Checks the head of a WebSocket request and gives the refusal for the first rule it breaks, so a
 * request with several faults hears of one only.
 */
#include "api/ws_handshake.h"

#include "base/ascii.h"

namespace wendrill {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Compares whole entries between commas, ignoring case and outer blanks: "keep-alive, Upgrade"
// holds "upgrade", but "upgrade-x" does not.
bool has_token(std::string_view list, std::string_view token) {
  while (true) {
    auto comma = list.find(',');
    if (wendrill_core::equals_ascii_nocase(trim(list.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) return false;
    list.remove_prefix(comma + 1);
  }
}

}  // namespace

std::optional<ApiResponse> ws_handshake_refusal(const WsHandshakeHead& head) {
  if (head.method != "GET") return text_response(405, "Request method must be `GET`");
  if (!head.connection || !has_token(*head.connection, "upgrade"))
    return text_response(400, "Connection header did not include 'upgrade'");
  if (!head.upgrade || !wendrill_core::equals_ascii_nocase(trim(*head.upgrade), "websocket"))
    return text_response(400, "`Upgrade` header did not include 'websocket'");
  // Only presence is checked here; the key's value is not looked at.
  if (!head.key) return text_response(400, "`Sec-WebSocket-Key` header missing");
  if (!head.version || trim(*head.version) != "13")
    return text_response(400, "`Sec-WebSocket-Version` header did not include '13'");
  // Comes last, so an HTTP/1.0 request gets the 426 only when its headers pass.
  if (head.http_version < 11)
    return text_response(426, "WebSocket request couldn't be upgraded since no upgrade state was present");
  return std::nullopt;
}

}  // namespace wendrill

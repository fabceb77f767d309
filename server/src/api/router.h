#pragma once
// The route table of the local API and how a request head finds its route: exact,
// case-sensitive paths whose `{id}` segment takes any non-empty text.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "api/api_response.h"

namespace wendrill {

enum class BodyKind : std::uint8_t { None, Json };
enum class QueryKind : std::uint8_t { None, Delete };
enum class RouteKind : std::uint8_t { Handler, WebSocket };
// Whether the handler may wait on another server (a link's probe): such requests hold a
// bounded share of the connections, and end their wait when the caller goes away.
enum class RouteWait : std::uint8_t { Local, Network };

using Handler = std::function<boost::asio::awaitable<ApiResponse>(ApiRequest)>;

struct Route {
  std::string method;
  std::string pattern;  // e.g. "/api/downloads/{id}/pause"
  BodyKind body = BodyKind::None;
  QueryKind query = QueryKind::None;
  RouteKind kind = RouteKind::Handler;
  RouteWait wait = RouteWait::Local;
  Handler handler;  // empty for the WebSocket route
};

class Router {
 public:
  struct Hit {
    const Route* route = nullptr;
    std::optional<std::string> id_segment;  // raw text of `{id}`
    bool head = false;                      // HEAD served by a GET route
  };
  struct NoRoute {};
  struct WrongMethod {
    std::string allow;  // e.g. "GET,HEAD,DELETE"
  };
  using Match = std::variant<Hit, NoRoute, WrongMethod>;

  void add(Route route) { routes_.push_back(std::move(route)); }
  Match match(std::string_view method, std::string_view path) const;
  const std::vector<Route>& routes() const { return routes_; }

 private:
  std::vector<Route> routes_;
};

// The `{id}` segment, percent-decoded, as a UUID; else the 400 refusal.
wendrill_core::Result<wendrill_core::Uuid, ApiResponse> parse_id_segment(std::string_view segment);

// The query of the removal: `delete_file` exactly "true" or "false", absent means false;
// other keys are ignored. The error is the message after "Failed to deserialize query string: ".
wendrill_core::Result<bool, std::string> parse_delete_query(std::string_view query);

// Percent-decoding of a path segment or form value ('+' is a blank only in forms).
std::string percent_decode(std::string_view text, bool plus_is_space);

}  // namespace wendrill

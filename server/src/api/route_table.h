#pragma once
// The local API's 23 method routes on 19 paths, in the router's order, each bound to its
// handler function in the one table.
#include <functional>
#include <span>
#include <string_view>

#include "api/handlers.h"
#include "api/router.h"

namespace wendrill {

struct RouteEntry {
  std::string_view method;
  std::string_view pattern;
  std::string_view name;         // the handler's name, which the route tests echo
  ApiHandler handler = nullptr;  // none for the WebSocket route
  BodyKind body = BodyKind::None;
  QueryKind query = QueryKind::None;
  RouteKind kind = RouteKind::Handler;
  RouteWait wait = RouteWait::Local;
};

std::span<const RouteEntry> route_table();

// The router of the table with each entry's handler bound by `bind` (not called for the
// WebSocket route).
Router make_router(const std::function<Handler(const RouteEntry&)>& bind);

}  // namespace wendrill

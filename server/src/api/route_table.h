#pragma once
// The local API's 23 method routes on 19 paths, in the router's order, by handler name.
#include <functional>
#include <span>
#include <string_view>

#include "api/router.h"

namespace wendrill {

struct RouteEntry {
  std::string_view method;
  std::string_view pattern;
  std::string_view handler;
  BodyKind body = BodyKind::None;
  QueryKind query = QueryKind::None;
  RouteKind kind = RouteKind::Handler;
  RouteWait wait = RouteWait::Local;
};

std::span<const RouteEntry> route_table();

// The router of the table with each handler name bound by `bind` (not called for the
// WebSocket route).
Router make_router(const std::function<Handler(const RouteEntry&)>& bind);

}  // namespace wendrill

/*
 * Holds the API's routes as constant data and turns them into a Router. make_router copies each
 * row's text into a Route of its own and asks the caller's `bind` for the handler, so the table
 * names the functions while the caller decides how they are called. Row order is kept, and
 * Router::match depends on it: the first fitting pattern wins, and the methods of a path are
 * listed in `allow` in this order.
 */
#include "api/route_table.h"

namespace wendrill {

namespace {
constexpr BodyKind J = BodyKind::Json;
constexpr BodyKind N = BodyKind::None;

// Rows of one path must spell the pattern the same, as Router::match groups them by that text.
// With GET before POST on "/api/downloads", a PUT there is told "GET,HEAD,POST".
constexpr RouteEntry kRoutes[] = {
    {"GET", "/api/health", "health", health, N},
    {"GET", "/api/downloads", "list_downloads", list_downloads, N},
    {"POST", "/api/downloads", "add_download", add_download, J},
    {"GET", "/api/downloads/{id}", "get_download", get_download, N},
    {"DELETE", "/api/downloads/{id}", "delete_download", delete_download, N, QueryKind::Delete},
    {"POST", "/api/downloads/{id}/pause", "pause_download", pause_download, N},
    {"POST", "/api/downloads/{id}/resume", "resume_download", resume_download, N},
    {"POST", "/api/downloads/{id}/cancel", "cancel_download", cancel_download, N},
    {"POST", "/api/downloads/{id}/limit", "set_limit", set_limit, J},
    {"POST", "/api/downloads/{id}/auto-delete", "set_auto_delete", set_auto_delete, J},
    {"POST", "/api/downloads/{id}/open-folder", "open_folder", open_folder, N},
    {"GET", "/api/stats", "stats", stats, N},
    {"GET", "/api/settings", "get_settings", get_settings, N},
    {"PUT", "/api/settings", "put_settings", put_settings, J},
    {"POST", "/api/capture", "capture", capture, J},
    {"POST", "/api/capture-stream", "capture", capture, J},
    {"POST", "/api/downloads/{id}/refresh", "refresh_download", refresh_download, J, QueryKind::None,
     RouteKind::Handler, RouteWait::Network},
    {"GET", "/api/power", "get_power", get_power, N},
    {"PUT", "/api/power", "put_power", put_power, J},
    {"POST", "/api/power/cancel", "cancel_power", cancel_power, N},
    {"POST", "/api/show", "show_window", show_window, N},
    {"GET", "/api/links", "list_links", list_links, N},
    {"GET", "/api/ws", "ws_upgrade", nullptr, N, QueryKind::None, RouteKind::WebSocket},
};
}  // namespace

std::span<const RouteEntry> route_table() { return kRoutes; }

Router make_router(const std::function<Handler(const RouteEntry&)>& bind) {
  Router router;
  for (const auto& e : kRoutes) {
    Route r;
    r.method = e.method;
    r.pattern = e.pattern;
    r.body = e.body;
    r.query = e.query;
    r.kind = e.kind;
    r.wait = e.wait;
    // Without this test `bind` would be handed the WebSocket row, whose function pointer is null.
    if (e.kind == RouteKind::Handler) r.handler = bind(e);
    router.add(std::move(r));
  }
  return router;
}

}  // namespace wendrill

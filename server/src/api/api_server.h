#pragma once
// The local API task: the router over the shared state, the listener on WENDRILL_BIND
// (default 127.0.0.1:4173) and the progress stream.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "api/api_state.h"
#include "api/http_server.h"
#include "api/router.h"

namespace wendrill {

inline constexpr const char* kDefaultBind = "127.0.0.1:4173";

Router build_router(const ApiState& state);
// The frames of one WebSocket stream: subscribes at once, then one JobProgress per
// existing job (newest first), then one per announced change, made from the job's record
// as it is then (a job removed meanwhile sends none, a change that a frame already showed
// is not sent twice). A stream whose client fell so far behind that changes were lost
// gets every job's record as it is now in their place, so it never misses a last status.
std::unique_ptr<FrameFeed> make_progress_feed(const wendrill_core::Engine& engine);
std::shared_ptr<const HttpServerConfig> api_server_config(const ApiState& state);
// The address text to bind from the value of WENDRILL_BIND (null when unset): the value
// itself, or kDefaultBind when it is unset or not valid UTF-8.
std::string bind_address_text(const char* env_value);

// Tells the engine's HTTP clients where the API listens, so that no download reaches it.
void refuse_downloads_from(const wendrill_core::Engine& engine, const boost::asio::ip::tcp::endpoint& api);

// Serves the API on an already bound listener until accepting fails; the engine's clients
// are told its address first (refuse_downloads_from).
boost::asio::awaitable<void> serve_api(ApiState state, boost::asio::ip::tcp::acceptor acceptor);

// Where the API listens once bound: the address as bound (a port of 0 becomes the one
// the system gave) and whether only this machine reaches it.
struct ApiListening {
  std::string address;
  bool loopback = true;
};
// Told once, before serving starts: where the API listens, or none when it will not run.
using ApiOpened = std::function<void(std::optional<ApiListening>)>;

// The task the main process spawns once on the runtime: reads WENDRILL_BIND, logs the
// address, binds, tells `opened`, and serves. An invalid address, a failed bind or the end
// of serving is logged and ends the task; the program runs on without a local API.
boost::asio::awaitable<void> run_api_server(AppState state, ApiOpened opened = {});
// The same with the outside effects given (tests).
boost::asio::awaitable<void> run_api_server(ApiState state, ApiOpened opened = {});

}  // namespace wendrill

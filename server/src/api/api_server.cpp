/*
 * Joins the local API to the engine and runs it. run_api_server finds the address, binds, reports
 * through `opened` and passes the listener to serve_api, which ends when serve_http does.
 * api_server_config gathers what the server works with: the router, a maker of progress feeds, the
 * window token and the heap trim. A ProgressFeed subscribes to the engine's job changes and hands
 * out one frame per call of next(). The engine's clients learn the API's own address before
 * serving begins.
 */
#include "api/api_server.h"

#include <cstdlib>
#include <deque>
#include <unordered_map>

#include <boost/asio/this_coro.hpp>

#include "api/handlers.h"
#include "api/heap_trim.h"
#include "api/route_table.h"
#include "app/apply_settings.h"
#include "app/window_signals.h"
#include "base/log.h"
#include "json/utf8.h"
#include "runtime/blocking.h"
#include "platform/self_process.h"
#include "platform/window_token.h"
#include "api/progress_frame.h"

namespace wendrill {

namespace asio = boost::asio;

namespace {

// The constructor subscribes and the first next() reads the job list, in that order: a change made
// between the two waits in `events_` and is not lost. The members change without a lock, so calls
// of next() must not overlap.
class ProgressFeed : public FrameFeed {
 public:
  explicit ProgressFeed(wendrill_core::Engine engine)
      : engine_(std::move(engine)), events_(wendrill_core::subscribe(engine_)) {}

  asio::awaitable<std::optional<std::string>> next() override {
    if (!snapshot_taken_) {
      snapshot_taken_ = true;
      for (const auto& job : wendrill_core::list_jobs(engine_)) snapshot_.push_back(progress_frame(job));
    }
    for (;;) {
      // Queued frames go out before the next event is awaited. The queue serves both the first
      // list and the catch-up after a lag.
      if (!snapshot_.empty()) {
        std::string frame = std::move(snapshot_.front());
        snapshot_.pop_front();
        co_return frame;
      }
      auto item = co_await events_.recv();
      if (item.is_closed()) co_return std::nullopt;
      if (item.is_lagged()) {
        // The changes lost may hold a job's last status: every job's record as it is now
        // stands in for them.
        for (const auto& job : wendrill_core::list_jobs(engine_)) {
          // Jobs whose newest revision was already sent give no frame, so the catch-up stays as
          // short as it can.
          if (auto frame = fresh_frame(job.id)) snapshot_.push_back(std::move(*frame));
        }
        // Back to the top, which sends the first queued frame, or waits again when no job had
        // anything new.
        continue;
      }
      if (!item.is_value()) continue;
      // The event gives just the job's id; the state comes from the record. With events for
      // revisions 4, 5 and 6 waiting and the record at 6, the first sends revision 6 and the other
      // two send nothing.
      if (auto frame = fresh_frame(item.value->id)) co_return std::move(*frame);
    }
  }

 private:
  // The job's frame made from its record as it is now; none when it was removed, or when
  // a frame already showed this revision or a later one.
  std::optional<std::string> fresh_frame(const wendrill_core::Uuid& id) {
    auto revised = wendrill_core::get_revised_job(engine_, id);
    if (!revised) return std::nullopt;
    // try_emplace leaves an existing entry as it is, so `last` then still holds the revision sent
    // before and can be compared.
    auto [last, fresh] = sent_.try_emplace(id, revised->revision);
    if (!fresh) {
      if (last->second >= revised->revision) return std::nullopt;
      last->second = revised->revision;
    }
    return progress_frame(revised->job);
  }

  // Must stay declared before `events_`, whose initializer subscribes through it.
  wendrill_core::Engine engine_;
  wendrill_core::BroadcastReceiver<wendrill_core::JobChanged> events_;
  bool snapshot_taken_ = false;
  std::deque<std::string> snapshot_;
  // The revision of each job's last frame sent for an event or a catch-up.
  std::unordered_map<wendrill_core::Uuid, std::uint64_t> sent_;
};

}  // namespace

ApiEffects default_api_effects() {
  ApiEffects e;
  e.apply_settings = [](const AppSettings& s, const wendrill_core::Engine& engine) { apply_settings(s, engine); };
  e.launch_self = [](const std::vector<std::string>& args) { return launch_self(args); };
  e.launch_capture_window = [](const std::vector<std::string>& args, const std::optional<std::string>& link_password,
                               std::function<void()> on_failure) {
    std::vector<std::string> env;
    // The password goes into `env` and not into `args`, as ApiEffects promises.
    if (link_password) env.push_back(link_password_entry(*link_password));
    return launch_self_watched(
        args,
        [on_failure = std::move(on_failure)](bool failed) {
          // `on_failure` may be empty, and calling an empty std::function throws.
          if (failed && on_failure) on_failure();
        },
        wendrill_core::self_executable(), env);
  };
  e.show_main_window = [] { show_main_window(); };
  e.list_adapters = [] { return wendrill_core::list_adapters(); };
  return e;
}

Router build_router(const ApiState& state) {
  return make_router([&state](const RouteEntry& entry) -> Handler {
    ApiHandler fn = entry.handler;
    // Each handler holds its own copy of the state, so the router may outlive the `state` given
    // here. The copies share one JobListing.
    return [state, fn](ApiRequest req) { return fn(state, std::move(req)); };
  });
}

std::unique_ptr<FrameFeed> make_progress_feed(const wendrill_core::Engine& engine) {
  return std::make_unique<ProgressFeed>(engine);
}

std::shared_ptr<const HttpServerConfig> api_server_config(const ApiState& state) {
  auto config = std::make_shared<HttpServerConfig>();
  config->router = std::make_shared<const Router>(build_router(state));
  wendrill_core::Engine engine = state.app.engine;
  config->websocket_feed = [engine] { return make_progress_feed(engine); };
  config->window_token = own_window_token();
  // Held by the callback through a shared_ptr, so it lives as long as the configuration does.
  auto trim = std::make_shared<HeapTrim>(engine.runtime());
  config->after_large_answer = [trim] { trim->soon(); };
  return config;
}

std::string bind_address_text(const char* env_value) {
  // Whether the text is an address at all is decided later, by parse_socket_address in
  // run_api_server.
  if (env_value && wendrill_core::json::is_valid_utf8(env_value)) return env_value;
  return kDefaultBind;
}

void refuse_downloads_from(const wendrill_core::Engine& engine, const asio::ip::tcp::endpoint& api) {
  const auto& own = engine.client().options().own_api;
  // Clients set up without `own_api` have nowhere to keep the address, so nothing is done.
  if (!own) return;
  const asio::ip::address a = api.address();
  // The branch is needed because to_v4 and to_v6 throw on an address of the other family.
  if (a.is_v4()) {
    own->set(wendrill_core::IpAddress::v4(a.to_v4().to_bytes()), api.port());
  } else {
    own->set(wendrill_core::IpAddress::v6(a.to_v6().to_bytes()), api.port());
  }
}

asio::awaitable<void> serve_api(ApiState state, asio::ip::tcp::acceptor acceptor) {
  boost::system::error_code ec;
  const asio::ip::tcp::endpoint bound = acceptor.local_endpoint(ec);
  // Done here too, for a caller that brings a listener of its own. If the endpoint cannot be read,
  // whatever the clients were told before stays.
  if (!ec) refuse_downloads_from(state.app.engine, bound);
  // The list is made ready at once, so the first client to ask does not wait for every
  // job's JSON to be written.
  auto warm = [](std::shared_ptr<JobListing> listing, wendrill_core::Engine engine) -> asio::awaitable<void> {
    // `listing` and `engine` come in as parameters because a coroutine's frame keeps its
    // parameters, while captures would live only as long as `warm` itself.
    auto make = [listing] { (void)listing->body(); };
    co_await wendrill_core::run_blocking(engine.runtime(), std::move(make));
  };
  (void)wendrill_core::spawn_engine_task(state.app.engine, warm(state.listing, state.app.engine));
  // Waits here for as long as the API is served; the text that comes back tells why it stopped.
  std::string stopped = co_await serve_http(std::move(acceptor), api_server_config(state));
  wendrill_core::logger("wendrill")->warn(wendrill_core::with_fields("API server stopped", "error", stopped));
}

asio::awaitable<void> run_api_server(AppState state, ApiOpened opened) {
  ApiState api(std::move(state), default_api_effects());
  co_await run_api_server(std::move(api), std::move(opened));
}

asio::awaitable<void> run_api_server(ApiState state, ApiOpened opened) {
  // An empty `opened` becomes one that does nothing, so the paths below can call it without a
  // test.
  if (!opened) opened = [](std::optional<ApiListening>) {};
  auto log = wendrill_core::logger("wendrill");
  auto address = parse_socket_address(bind_address_text(std::getenv("WENDRILL_BIND")));
  if (!address) {
    log->warn(wendrill_core::with_fields("invalid WENDRILL_BIND", "error", address.error()));
    opened(std::nullopt);
    co_return;
  }
  const std::string shown = endpoint_text(*address);
  log->info(wendrill_core::with_fields("extension capture API listening (localhost)", "addr", shown));
  if (!is_loopback(*address))
    log->warn(wendrill_core::with_fields("the local API is reachable from the network", "addr", shown));
  // Known to the engine before a connection can reach the API.
  const wendrill_core::Engine engine = state.app.engine;
  // Holds its own copy of the engine, apart from `state`, which is moved away at the end.
  auto before_listen = [engine](const asio::ip::tcp::endpoint& bound) { refuse_downloads_from(engine, bound); };
  auto acceptor = bind_listener(co_await asio::this_coro::executor, *address, before_listen);
  if (!acceptor) {
    log->warn(wendrill_core::with_fields("could not bind extension API", "error", acceptor.error()));
    opened(std::nullopt);
    co_return;
  }
  boost::system::error_code ec;
  const asio::ip::tcp::endpoint bound = acceptor->local_endpoint(ec);
  opened(ApiListening{endpoint_text(ec ? *address : bound), is_loopback(*address)});
  co_await serve_api(std::move(state), std::move(*acceptor));
}

}  // namespace wendrill

/*
 * Answers the requests for health, settings, power and network links. Each handler is a coroutine
 * with its own ApiState, through which it reads or changes the shared state before it builds a
 * JSON answer. A body that cannot be read ends the request with the error from read_body, before
 * anything is changed. The power handlers all end in power_status_snapshot, which takes the
 * state's lock itself, so a change is answered with the state as it is read afterwards.
 */
#include <filesystem>
#include <system_error>

#include "api/handlers.h"
#include "app/settings_update.h"
#include "app/version.h"
#include "base/white_space.h"
#include "json/json_writer.h"
#include "power/power_actions.h"
#include "runtime/blocking.h"
#include "store/store_health.h"

namespace wendrill {

namespace asio = boost::asio;

namespace {
ApiResponse settings_response(const AppSettings& s) { return json_response(settings_to_json(s)); }
ApiResponse power_response(SharedPowerState& power) {
  return json_response(power_status_to_json(power_status_snapshot(power)));
}
}  // namespace

// "ok" is true whatever the store reports; a caller has to look at "writable", and "error" is
// present only when that is false.
asio::awaitable<ApiResponse> health(ApiState st, ApiRequest) {
  std::string out;
  wendrill_core::json::Writer w(out);
  w.begin_object().field("ok", true).field("name", "Wendrill").field("version", kVersion);
  // Whether changes are taken: the last write's failure while no write has worked since.
  const std::optional<std::string> problem = store_write_problem(st.app.store);
  w.key("store").begin_object().field("writable", !problem);
  if (problem) w.field("error", *problem);
  w.end_object().end_object();
  co_return json_response(std::move(out));
}

asio::awaitable<ApiResponse> get_settings(ApiState st, ApiRequest) {
  co_return settings_response(st.app.settings->read());
}

asio::awaitable<ApiResponse> put_settings(ApiState st, ApiRequest req) {
  auto body = read_body<AppSettings>(req.body, [](std::string_view b) { return settings_from_json(b); });
  if (!body) co_return std::move(body.error());
  AppSettings next = std::move(*body);
  SettingsHandles handles{st.app.engine, st.app.store, st.app.settings};
  auto update = update_settings(std::move(handles), next, SettingsUpdate{true, st.effects.apply_settings});
  // A failed update is answered with its error as a 400. On success the answer is written from
  // `next`, not read back from the shared settings.
  if (auto failure = co_await std::move(update)) co_return api_error_response({*failure, 400});
  co_return settings_response(next);
}

// Copies the fields under the lock, so they all belong to one moment, and the JSON is built after
// the lock is released.
PowerStatus power_status_snapshot(SharedPowerState& power) {
  std::lock_guard lock(power.mutex);
  const PowerState& p = power.state;
  {
    PowerStatus s;
    s.armed = p.armed;
    if (p.countdown) {
      auto now = std::chrono::steady_clock::now();
      const auto deadline = p.countdown->second;
      // A deadline already past counts as zero, since a negative rest would turn into a huge
      // number in the unsigned cast. Parts of a second are cut off: 9.9 seconds left are given as
      // 9.
      auto left = deadline > now ? deadline - now : std::chrono::steady_clock::duration{};
      s.pending_seconds = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(left).count());
    }
    s.last_executed = p.last_executed;
    s.keeping_awake = p.keeping_awake;
    s.schedule_note = p.schedule_note;
    // Divides by 1024, rounding down: 1048576 gives 1024, and a limit under 1024 gives 0. Without
    // a limit the field is left as it was made.
    if (p.limit_bps) s.limit_kbps = *p.limit_bps >> 10;
    s.holding_downloads = p.holding_downloads;
    return s;
  }
}

asio::awaitable<ApiResponse> get_power(ApiState st, ApiRequest) { co_return power_response(*st.app.power); }

asio::awaitable<ApiResponse> put_power(ApiState st, ApiRequest req) {
  auto body = read_body<PowerBody>(req.body, power_body_from_json);
  if (!body) co_return std::move(body.error());
  arm_power(*st.app.power, body->armed);
  co_return power_response(*st.app.power);
}

asio::awaitable<ApiResponse> cancel_power(ApiState st, ApiRequest) {
  arm_power(*st.app.power, PowerAction::None);
  co_return power_response(*st.app.power);
}

asio::awaitable<ApiResponse> list_links(ApiState st, ApiRequest) {
  // Read once before the wait, so both address lists used below come from the same settings.
  const AppSettings settings = st.app.settings->read();
  auto list = st.effects.list_adapters;
  // When no lister is set the result is empty and the answer is an empty array.
  auto listing = [list] { return list ? list() : std::vector<wendrill_core::NetAdapter>{}; };
  auto adapters = co_await wendrill_core::run_blocking(st.app.engine.runtime(), std::move(listing));
  // Compares exact text with what to_string writes, so an address spelled another way in the
  // settings is not found.
  auto listed = [](const std::vector<std::string>& entries, const std::string& ip) {
    for (const auto& e : entries)
      if (e == ip) return true;
    return false;
  };
  std::string out;
  wendrill_core::json::Writer w(out);
  w.begin_array();
  for (const auto& a : adapters) {
    std::string ip = a.ip.to_string();
    // Either source is enough for "metered": the settings can add the mark to an adapter, but
    // cannot take away its own.
    w.begin_object()
        .field("name", a.name)
        .field("ip", ip)
        .field("selected", listed(settings.bonding_links, ip))
        .field("metered", a.metered || listed(settings.bonding_metered, ip))
        .end_object();
  }
  w.end_array();
  co_return json_response(std::move(out));
}

}  // namespace wendrill

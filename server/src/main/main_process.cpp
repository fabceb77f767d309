#include "main/main_process.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <thread>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "api/api_server.h"
#include "base/log.h"
#include "engine/engine.h"
#include "engine/job_ops.h"
#include "engine/link_refresh.h"
#include "main/app_state.h"
#include "main/job_persister.h"
#include "main/logging.h"
#include "main/settings_hooks.h"
#include "runtime/runtime.h"
#include "runtime/task.h"
#include "power/keep_awake.h"
#include "power/power_actions.h"
#include "runtime/timer.h"
#include "platform/desktop_open.h"
#include "platform/folder_picker.h"
#include "platform/self_process.h"
#include "scheduler/auto_delete.h"
#include "scheduler/scheduler.h"
#include "tray/tray.h"
#include "tray/window_signals.h"
#include "ui/main_window.h"
#include "ui/window_signal_hooks.h"
#include "update/update_controls.h"

namespace wendrill {
namespace wc = wendrill_core;

namespace {

[[noreturn]] void end_process(int code) {
  flush_logs();
  std::fflush(stdout);
  std::fflush(stderr);
  // Other threads still run; nothing more is to be done in an orderly way.
  std::_Exit(code);
}

[[noreturn]] void fail_start(const std::string& description) {
  std::fprintf(stderr, "Error: %s\n", description.c_str());
  end_process(1);
}

constexpr auto kRefreshTimeout = std::chrono::seconds(15);

// refresh_link, abandoned when it takes longer than the time-out; none then.
boost::asio::awaitable<std::optional<wc::CoreResult<wc::DownloadJob>>> refresh_within(wc::Engine engine, wc::Uuid id,
                                                                                      std::string url) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto r = co_await (wc::refresh_link(std::move(engine), id, std::move(url), std::nullopt) ||
                     wc::sleep_for(kRefreshTimeout));
  if (r.index() == 0) co_return std::move(std::get<0>(r));
  co_return std::nullopt;
}

// The job operations of the window: plain calls for the synchronous ones, a
// wait through the runtime for the others.
void wire_job_operations(ui::MainWindowHooks& hooks, const AppState& state, wc::RuntimeHandle runtime) {
  const wc::Engine engine = state.engine;
  hooks.pause_job = [engine](const wc::Uuid& id) { (void)wc::pause_job(engine, id); };
  hooks.resume_job = [engine](const wc::Uuid& id) { (void)wc::resume_job(engine, id); };
  hooks.cancel_job = [engine](const wc::Uuid& id) { (void)wc::cancel_job(engine, id); };
  hooks.set_job_speed_limit = [engine](const wc::Uuid& id, std::optional<std::uint64_t> limit) {
    (void)wc::set_job_speed_limit(engine, id, limit);
  };
  hooks.set_job_auto_delete = [engine](const wc::Uuid& id, std::optional<std::uint64_t> secs) {
    (void)wc::set_job_auto_delete(engine, id, secs);
  };
  hooks.create_job = [state, runtime](wc::NewDownload request) -> wc::Result<wc::DownloadJob, std::string> {
    auto created = wc::block_on(runtime, wc::create_job(state.engine, std::move(request)));
    if (!created) return wc::fail(wc::error_message(created.error()));
    (void)save_job(state.store, *created);
    return std::move(*created);
  };
  hooks.remove_job = [state, runtime](const wc::Uuid& id, bool delete_files) {
    (void)wc::block_on(runtime, wc::remove_job(state.engine, id, delete_files));
    (void)delete_job_row(state.store, id);
  };
  hooks.refresh_link = [state, runtime](const wc::Uuid& id, std::string url) -> std::pair<bool, std::string> {
    auto r = wc::block_on(runtime, refresh_within(state.engine, id, std::move(url)));
    if (!r) return {false, "The new link did not answer in time"};
    if (!*r) return {false, wc::error_message(r->error())};
    (void)save_job(state.store, **r);
    return {true, "Download resumed with the new link"};
  };
  hooks.read_settings = [settings = state.settings] { return settings->read(); };
  hooks.store_settings = [state](const AppSettings& s) -> std::optional<std::string> {
    auto saved = save_settings(state.store, s);
    if (!saved) return saved.error().message;
    state.settings->write(s);
    return std::nullopt;
  };
  hooks.ensure_dir = [engine, runtime](const std::string& folder) {
    (void)wc::block_on(runtime, wc::ensure_dir(engine, folder));
  };
  hooks.take_pending_capture = [pending = state.pending_captures]() -> std::optional<ui::CapturedLink> {
    std::lock_guard lock(pending->mutex);
    if (pending->queue.empty()) return std::nullopt;
    PendingCapture c = std::move(pending->queue.front());
    pending->queue.pop_front();
    return ui::CapturedLink{std::move(c.url), std::move(c.filename)};
  };
  hooks.spawn_download_window = [](const wc::Uuid& id) { return spawn_self({"--download", id.to_string()}); };
  hooks.open_folder = [](const std::string& folder) { (void)open_with_default_program(folder); };
  hooks.pick_folder = [] { return pick_folder(); };
}

ui::MainWindowHooks window_hooks(const AppState& state, wc::RuntimeHandle runtime) {
  ui::MainWindowHooks hooks;
  wire_job_operations(hooks, state, runtime);
  hooks.list_jobs = [engine = state.engine] { return wc::list_jobs(engine); };
  hooks.read_power = [power = state.power] {
    ui::PowerView view;
    std::lock_guard lock(power->mutex);
    view.armed = power->state.armed;
    if (power->state.countdown) {
      view.countdown_action = power->state.countdown->first;
      const auto left = power->state.countdown->second - std::chrono::steady_clock::now();
      view.countdown_seconds_left = std::max(0.0, std::chrono::duration<double>(left).count());
    }
    view.last_executed = power->state.last_executed;
    view.schedule_note = power->state.schedule_note;
    return view;
  };
  hooks.arm_power = [power = state.power](PowerAction action) { arm_power(*power, action); };
  hooks.show_download_dialog = [settings = state.settings] { return settings->read().show_download_dialog; };
  hooks.save_all_jobs = [state] { save_all_jobs(state); };
  // The window's update receiver and threads; touched on the UI thread only.
  auto updates = std::make_shared<UpdateController>();
  hooks.take_update_messages = [updates] { return updates->take_messages(); };
  hooks.drop_update_receiver = [updates] { updates->drop_receiver(); };
  hooks.start_update_check = [updates] { return updates->start_check(); };
  hooks.start_update_install = [updates](const ReleaseInfo& release) { updates->start_install(release); };
  hooks.store_ignored_update_version = [state](const std::optional<std::string>& version) {
    store_ignored_update_version(state, version);
  };
  wire_settings_hooks(hooks, state);
  ui::wire_window_signals(hooks, main_window_signals());
  return hooks;
}

}  // namespace

int run_main_process() {
  install_logging(log_config_from_env());

  std::unique_ptr<wc::Runtime> runtime;
  try {
    runtime = std::make_unique<wc::Runtime>();
  } catch (const std::exception& e) {
    fail_start(e.what());
  }

  auto opened = wc::block_on(runtime->handle(), open_app_state(runtime->handle()));
  if (!opened) fail_start(opened.error().description());
  const AppState state = std::move(*opened);

  try {
    std::thread([] { run_tray(); }).detach();
  } catch (const std::exception&) {
    std::fputs("failed to spawn thread\n", stderr);
    std::abort();
  }

  // Background tasks run detached for the rest of the process.
  (void)wc::spawn(runtime->handle(), run_job_persister(state.engine, state.store));
  (void)wc::spawn(runtime->handle(), run_auto_delete(state.engine, state.store));
  (void)wc::spawn(runtime->handle(), run_api_server(state));
  // Without this thread the computer may sleep on its own; start-up goes on regardless.
  (void)start_keep_awake_thread(state);
  (void)wc::spawn(runtime->handle(), run_scheduler(state));

  wc::logger("wendrill")->info("starting native Windows UI");

  ui::MainWindowOptions options;
  options.settings = state.settings->read();
  auto ended = ui::run_main_window(options, window_hooks(state, runtime->handle()));
  if (!ended) {
    wc::logger("wendrill")->error(wc::with_fields("native UI failed", "error", ended.error()));
    save_all_jobs(state);
    std::fprintf(stderr, "Error: %s\n", ended.error().c_str());
    end_process(1);
  }
  save_all_jobs(state);
  end_process(0);
}

}  // namespace wendrill

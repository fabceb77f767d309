#include "main/main_process.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <future>
#include <optional>
#include <thread>
#include <variant>

#include "api/api_server.h"
#include "app/job_persister.h"
#include "app/job_save_now.h"
#include "app/settings_update.h"
#include "app/window_signals.h"
#include "base/log.h"
#include "engine/engine.h"
#include "main/app_startup.h"
#include "main/data_folder.h"
#include "main/instance_lock.h"
#include "main/logging.h"
#include "main/quit_signals.h"
#include "main/settings_hooks.h"
#include "main/show_running.h"
#include "main/window_desktop.h"
#include "main/window_job_ops.h"
#include "platform/open_file_limit.h"
#include "platform/self_process.h"
#include "power/keep_awake.h"
#include "power/power_actions.h"
#include "runtime/runtime.h"
#include "runtime/task.h"
#include "scheduler/auto_delete.h"
#include "scheduler/scheduler.h"
#include "store/store_seam.h"
#include "store/store.h"
#include "tray/tray.h"
#include "ui/main_window.h"
#include "ui/window_signal_hooks.h"
#include "update/update_controls.h"

namespace wendrill {
namespace fs = std::filesystem;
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

ui::WindowControl window_control(std::shared_ptr<SharedPowerState> power, MainWindowSignals& signals) {
  ui::WindowControl hooks;
  hooks.spawn_download_window = [](const wc::Uuid& id) { return spawn_self({"--download", id.to_string()}); };
  hooks.read_power = [power] {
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
  hooks.arm_power = [power](PowerAction action) { arm_power(*power, action); };
  // The window's update receiver and threads; touched on the UI thread only.
  auto updates = std::make_shared<UpdateController>();
  hooks.take_update_messages = [updates] { return updates->take_messages(); };
  hooks.drop_update_receiver = [updates] { updates->drop_receiver(); };
  hooks.start_update_check = [updates] { return updates->start_check(); };
  hooks.start_update_install = [updates](const ReleaseInfo& release) { updates->start_install(release); };
  ui::wire_window_signals(hooks, signals);
  return hooks;
}

// Each group of the window's hooks gets the parts of the state it uses.
ui::MainWindowHooks window_hooks(const AppState& state, wc::RuntimeHandle runtime) {
  return ui::MainWindowHooks{job_operations(state, runtime),
                             settings_access(SettingsHandles{state.engine, state.store, state.settings}),
                             desktop_services(), window_control(state.power, main_window_signals())};
}

// The last writes, then the log folded into the database file: a copy of the file alone
// holds every job and the settings once the process has ended.
void save_and_close(const AppState& state) {
  if (auto saved = save_changed_jobs(state.store, state.engine, *state.saved_rows); !saved) {
    wc::logger("wendrill::store")
        ->warn(wc::with_fields("cannot save the jobs before the end", "error", saved.error().message));
  }
  if (auto closed = close_store(state.store); !closed) {
    wc::logger("wendrill::store")
        ->warn(wc::with_fields("cannot fold the log into the database", "error", closed.error().message));
  }
}

// Ends the program as the tray's "Close Wendrill" does: the window saves every job.
void quit_on_signal(int signal_number) {
  wc::logger("wendrill")->info(wc::with_fields("quit requested", "signal", signal_number));
  request_quit();
}

// With the data folder's lock held by a running main process, brings its window forward
// and ends this one; with the lock taken here, returns it (held until the process ends).
std::optional<InstanceLock> become_the_only_instance(const fs::path& data_dir) {
  const std::string own_address = bind_address_text(std::getenv("WENDRILL_BIND"));
  auto taken = take_instance_lock(data_dir, own_address);
  if (!taken) {
    // A lock that cannot be had must not keep the user from their downloads.
    wc::logger("wendrill")->warn(wc::with_fields("cannot take the data folder lock", "error", taken.error()));
    return std::nullopt;
  }
  if (auto* lock = std::get_if<InstanceLock>(&*taken)) return std::move(*lock);
  std::string address = std::get<HeldElsewhere>(*taken).address;
  if (address.empty()) address = own_address;
  // A process that has only just started may not serve its API yet, nor have written the
  // address its API bound: the file is read again for each try.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  auto shown = ask_running_to_show(address);
  while (!shown && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    if (std::string now = instance_address(data_dir); !now.empty()) address = std::move(now);
    shown = ask_running_to_show(address);
  }
  if (!shown) {
    std::fprintf(stderr, "Error: Wendrill is already running for this data folder but did not answer at %s: %s\n",
                 address.c_str(), shown.error().c_str());
    end_process(1);
  }
  wc::logger("wendrill")
      ->info(wc::with_fields("Wendrill is already running; its window was brought forward", "addr", address));
  end_process(0);
}

}  // namespace

int run_main_process() {
  install_logging(log_config_from_env());
  if (auto raised = raise_open_file_limit(); !raised)
    wc::logger("wendrill")->warn(wc::with_fields("could not raise the open-file limit", "error", raised.error()));
  if (!start_quit_signals(quit_on_signal)) {
    wc::logger("wendrill")->warn("cannot watch for quit signals; they end the program without saving");
  }

  // Two main processes over one data folder would both write every file and row.
  const fs::path data_dir = choose_data_folder();
  create_private_folder(data_dir);
  auto instance = std::make_shared<KeptInstanceLock>(data_dir, bind_address_text(std::getenv("WENDRILL_BIND")),
                                                     become_the_only_instance(data_dir));

  std::unique_ptr<wc::Runtime> runtime;
  try {
    runtime = std::make_unique<wc::Runtime>();
  } catch (const std::exception& e) {
    fail_start(e.what());
  }

  auto opened = wc::block_on(runtime->handle(), open_app_state(runtime->handle()));
  if (!opened) fail_start(opened.error().description());
  const AppState state = std::move(*opened);
  // The store makes the data folder again when it is deleted; the lock goes with it.
  set_new_file_hook(state.store, [instance] { instance->renew(); });
  install_store_pause_from_env(state.store);

  try {
    std::thread([] { run_tray(); }).detach();
  } catch (const std::exception&) {
    std::fputs("failed to spawn thread\n", stderr);
    std::abort();
  }

  // Background tasks run detached for the rest of the process.
  // A test that must see only the rows written before an answer holds the background saves
  // back with WENDRILL_TEST_NO_PERSISTER (never set outside tests).
  if (std::getenv("WENDRILL_TEST_NO_PERSISTER") == nullptr) {
    (void)wc::spawn(runtime->handle(), run_job_persister(state.engine, state.store, state.saved_rows));
  }
  (void)wc::spawn(runtime->handle(), run_auto_delete(state.engine, state.store));
  // The window names where the API listens, so it waits for the bind (or its failure).
  auto api_opened = std::make_shared<std::promise<std::optional<ApiListening>>>();
  std::future<std::optional<ApiListening>> api_listening = api_opened->get_future();
  (void)wc::spawn(runtime->handle(), run_api_server(state, [api_opened, instance](std::optional<ApiListening> where) {
                    // A second start reaches this process where the API really listens.
                    if (where) instance->record_address(where->address);
                    api_opened->set_value(std::move(where));
                  }));
  // Without this thread the computer may sleep on its own; start-up goes on regardless.
  (void)start_keep_awake_thread(keep_awake_decision(state.settings, state.engine), state.power);
  (void)wc::spawn(runtime->handle(), run_scheduler(state.engine, state.settings, state.power));

  wc::logger("wendrill")->info("starting native Windows UI");

  ui::MainWindowOptions options;
  options.settings = state.settings->read();
  options.api.reset();
  std::optional<ApiListening> where;
  try {
    where = api_listening.get();
  } catch (const std::future_error&) {
    // The task ended before it said: no API.
  }
  if (where) options.api = ui::ApiEndpoint{where->address, where->loopback};
  auto ended = ui::run_main_window(options, window_hooks(state, runtime->handle()));
  if (!ended) {
    wc::logger("wendrill")->error(wc::with_fields("native UI failed", "error", ended.error()));
    save_and_close(state);
    std::fprintf(stderr, "Error: %s\n", ended.error().c_str());
    end_process(1);
  }
  save_and_close(state);
  end_process(0);
}

}  // namespace wendrill

#include "main/app_startup.h"

#include <sys/stat.h>

#include <system_error>

#include "app/apply_settings.h"
#include "app/job_save_now.h"
#include "base/log.h"
#include "base/white_space.h"
#include "engine/job_entry.h"
#include "job/job_ops.h"
#include "json/utf8.h"
#include "main/data_folder.h"
#include "platform/known_folders.h"
#include "platform/secret_service.h"
#include "runtime/blocking.h"
#include "store/store_health.h"

namespace wendrill {
namespace fs = std::filesystem;
namespace wc = wendrill_core;

std::string StartupError::description() const {
  std::string out = message;
  for (const auto& c : causes) out += "\n\nCaused by:\n    " + c;
  return out;
}

fs::path choose_data_folder() {
  if (auto dir = env_text("WENDRILL_DATA_DIR")) return fs::path(*dir);
  auto base = roaming_app_data_folder();
  return (base ? *base : fs::path(".")) / "Wendrill";
}

fs::path default_download_folder() {
  // Set but empty counts as unset: an empty folder would mean the working folder.
  if (auto dir = env_text("WENDRILL_DOWNLOAD_DIR"); dir && !dir->empty()) return fs::path(*dir);
  auto base = downloads_folder();
  if (!base) base = profile_folder();
  return (base ? *base : fs::path(".")) / "WendrillDownloads";
}

namespace {

void create_folder(const fs::path& folder) {
  if (folder.empty()) return;
  std::error_code ec;
  fs::create_directories(folder, ec);
}

// The store with what it holds, read before anything else is built.
struct OpenedStore {
  Store store;
  AppSettings settings;
  bool settings_read = true;  // false: the defaults stand in for a row that could not be read
  std::vector<wc::DownloadJob> jobs;
};

// A damaged file fails the whole read, so that it is set aside; a settings row or job rows
// that cannot be read leave the defaults or no jobs, and the store keeps the rows.
StoreResult<OpenedStore> open_and_read(const fs::path& file) {
  auto store = open_store(file);
  if (!store) return wc::fail(std::move(store.error()));
  OpenedStore opened{*store, default_settings(), true, {}};
  if (auto settings = load_settings(*store)) {
    opened.settings = std::move(*settings);
  } else if (settings.error().damaged) {
    return wc::fail(std::move(settings.error()));
  } else {
    opened.settings_read = false;
    wc::logger("wendrill::store")
        ->error(wc::with_fields("settings cannot be read; using the defaults and keeping the row", "error",
                                settings.error().message));
    add_store_notice(*store, {StoreNotice::Kind::SettingsUnreadable, settings.error().message, {}, 0});
  }
  if (auto jobs = load_jobs(*store)) {
    opened.jobs = std::move(*jobs);
  } else if (jobs.error().damaged) {
    return wc::fail(std::move(jobs.error()));
  } else {
    wc::logger("wendrill::store")->error(wc::with_fields("jobs cannot be read", "error", jobs.error().message));
    add_store_notice(*store, {StoreNotice::Kind::JobsUnreadable, jobs.error().message, {}, 0});
  }
  return opened;
}

// Runs on without the file: nothing read, every write refused with the reason.
OpenedStore without_database(const fs::path& file, const StoreError& error) {
  wc::logger("wendrill::store")
      ->error(wc::with_fields("database cannot be opened; running without it, refusing every change", "error",
                              error.message, "path", file.string()));
  Store store = unopened_store(file, error);
  add_store_notice(store, {StoreNotice::Kind::NotOpened, error.message, file, 0});
  return OpenedStore{store, default_settings(), false, {}};
}

// A database file that cannot be read would stop every start: it is set aside, never
// deleted, and the program starts on a new one; the main window names the file. When it
// cannot be set aside, the program starts without a database and says so.
OpenedStore open_or_set_aside(const fs::path& file) {
  auto opened = open_and_read(file);
  if (opened) return std::move(*opened);
  const StoreError unreadable = std::move(opened.error());
  std::error_code ec;
  const bool something_there = fs::symlink_status(file, ec).type() != fs::file_type::not_found && !ec;
  if (!something_there || !(unreadable.damaged || unreadable.unopenable)) return without_database(file, unreadable);
  auto aside = set_aside_database(file, wc::unix_now());
  if (!aside) {
    StoreError both = unreadable;
    both.message += "; it cannot be set aside: " + aside.error().message;
    return without_database(file, both);
  }
  wc::logger("wendrill::store")
      ->error(wc::with_fields("database cannot be read; set aside, starting with a new one", "error",
                              unreadable.message, "set_aside", aside->string()));
  opened = open_and_read(file);
  if (!opened) return without_database(file, opened.error());
  add_store_notice(opened->store, {StoreNotice::Kind::SetAsideAtStart, unreadable.message, *aside, 0});
  return std::move(*opened);
}

// 5: a blank download folder is filled in and saved. Defaults that stand in for a row that
// could not be read are not saved: the row stays until the user saves the settings. A
// failed save is kept by the store and shown by the main window.
void fill_download_folder(OpenedStore& opened) {
  AppSettings& settings = opened.settings;
  if (!wc::is_blank(settings.download_dir)) return;
  settings.download_dir = wc::json::make_valid_utf8(default_download_folder().string());
  if (!opened.settings_read) return;
  if (auto saved = save_settings(opened.store, settings); !saved) {
    wc::logger("wendrill::store")->error(wc::with_fields("cannot save the settings", "error", saved.error().message));
  }
}

// 7-8: the engine, with the settings applied (bonding may wait for the metered probe).
// 10: every stored job, newest first; nothing is published for them.
boost::asio::awaitable<wc::Result<wc::Engine, StartupError>> start_engine(wc::RuntimeHandle runtime,
                                                                          const AppSettings& settings,
                                                                          const fs::path& download_dir,
                                                                          std::vector<wc::DownloadJob> jobs) {
  wc::EngineConfig config;
  config.download_dir = download_dir;
  config.max_concurrent = settings.max_concurrent;
  config.default_chunks = settings.default_chunks;
  auto open_vault = [] { return open_secret_service(); };
  config.secrets = co_await wc::run_blocking(runtime, std::move(open_vault));
  auto engine = wc::create_engine(runtime, config);
  if (!engine) co_return wc::fail(StartupError{wc::error_message(engine.error()), {}});
  const wc::Engine e = *engine;
  auto push = [copy = settings, e] { apply_settings(copy, e); };
  co_await wc::run_blocking(runtime, std::move(push));
  // The vault's look-ups wait on the session bus.
  auto restore = [e, jobs = std::move(jobs)]() mutable {
    for (auto& job : jobs) wc::restore_job(e, std::move(job));
  };
  co_await wc::run_blocking(runtime, std::move(restore));
  co_return e;
}

}  // namespace

boost::asio::awaitable<wc::Result<AppState, StartupError>> open_app_state(wc::RuntimeHandle runtime) {
  // 1-2: the data folder; a failure here shows again when the store opens.
  const fs::path data_dir = choose_data_folder();
  // Callables are named before co_await: GCC 12 destroys temporaries of a co_await
  // expression twice.
  auto make_data_dir = [data_dir] { create_private_folder(data_dir); };
  co_await wc::run_blocking(runtime, std::move(make_data_dir));

  // 3-4 and 9: the store, the settings and every stored job (corrupt rows are skipped, running
  // jobs come back paused), read before anything is built on them.
  // A store that cannot be read never stops the start: the main window says what it met.
  OpenedStore opened = open_or_set_aside(data_dir / "wendrill.db");
  Store store = opened.store;
  // A store that reads but cannot be written would lose every change without a word; the
  // store keeps the error, which the main window shows until a save works again.
  if (auto writable = check_store_writable(store); !writable) {
    wc::logger("wendrill::store")
        ->error(wc::with_fields("database is not writable", "error", writable.error().message));
  }
  fill_download_folder(opened);
  AppSettings& settings = opened.settings;

  // 6: the download folder; every new download creates its folder again.
  const fs::path download_dir(settings.download_dir);
  auto make_download_dir = [download_dir] { create_folder(download_dir); };
  co_await wc::run_blocking(runtime, std::move(make_download_dir));

  auto engine = co_await start_engine(runtime, settings, download_dir, std::move(opened.jobs));
  if (!engine) co_return wc::fail(std::move(engine.error()));
  give_store_the_jobs(store, *engine);

  AppState state{*engine,
                 store,
                 std::make_shared<SettingsCell>(std::move(settings)),
                 std::make_shared<PendingCaptures>(),
                 std::make_shared<CaptureTimes>(),
                 std::make_shared<SharedPowerState>()};
  co_return state;
}

}  // namespace wendrill

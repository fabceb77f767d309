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

StartupError store_failure(const StoreError& e) { return StartupError{e.message, {}}; }

// The store with what it holds, read before anything else is built.
struct OpenedStore {
  Store store;
  AppSettings settings;
  std::vector<wc::DownloadJob> jobs;
};

StoreResult<OpenedStore> open_and_read(const fs::path& file) {
  auto store = open_store(file);
  if (!store) return wc::fail(std::move(store.error()));
  auto settings = load_settings(*store);
  if (!settings) return wc::fail(std::move(settings.error()));
  auto jobs = load_jobs(*store);
  if (!jobs) return wc::fail(std::move(jobs.error()));
  return OpenedStore{std::move(*store), std::move(*settings), std::move(*jobs)};
}

// A database file that cannot be read would stop every start: it is set aside, never
// deleted, and the program starts on a new one; the main window names the file.
wc::Result<OpenedStore, StartupError> open_or_set_aside(const fs::path& file) {
  auto opened = open_and_read(file);
  if (opened) return std::move(*opened);
  std::error_code ec;
  if (!opened.error().damaged || !fs::exists(file, ec)) return wc::fail(store_failure(opened.error()));
  const StoreError unreadable = std::move(opened.error());
  auto aside = set_aside_database(file, wc::unix_now());
  if (!aside)
    return wc::fail(StartupError{unreadable.message, {"cannot set the database aside: " + aside.error().message}});
  wc::logger("wendrill::store")
      ->error(wc::with_fields("database cannot be read; set aside, starting with a new one", "error",
                              unreadable.message, "set_aside", aside->string()));
  opened = open_and_read(file);
  if (!opened) return wc::fail(store_failure(opened.error()));
  note_set_aside(opened->store, *aside);
  return std::move(*opened);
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
  auto opened = open_or_set_aside(data_dir / "wendrill.db");
  if (!opened) co_return wc::fail(std::move(opened.error()));
  Store store = opened->store;
  AppSettings& settings = opened->settings;
  // A store that reads but cannot be written would lose every change without a word; the
  // store keeps the error, which the main window shows until a save works again.
  if (auto writable = check_store_writable(store); !writable) {
    wc::logger("wendrill::store")
        ->error(wc::with_fields("database is not writable", "error", writable.error().message));
  }

  // 5: a blank download folder is filled in and saved.
  if (wc::trim_white_space(settings.download_dir).empty()) {
    settings.download_dir = wc::json::make_valid_utf8(default_download_folder().string());
    if (auto saved = save_settings(store, settings); !saved) co_return wc::fail(store_failure(saved.error()));
  }

  // 6: the download folder; every new download creates its folder again.
  const fs::path download_dir(settings.download_dir);
  auto make_download_dir = [download_dir] { create_folder(download_dir); };
  co_await wc::run_blocking(runtime, std::move(make_download_dir));

  // 7-8: the engine, with the settings applied (bonding may wait for the metered probe).
  wc::EngineConfig config;
  config.download_dir = download_dir;
  config.max_concurrent = settings.max_concurrent;
  config.default_chunks = settings.default_chunks;
  auto engine = wc::create_engine(runtime, config);
  if (!engine) co_return wc::fail(StartupError{wc::error_message(engine.error()), {}});
  {
    const AppSettings copy = settings;
    const wc::Engine e = *engine;
    auto push = [copy, e] { apply_settings(copy, e); };
    co_await wc::run_blocking(runtime, std::move(push));
  }

  // 10: every stored job, newest first; nothing is published for them.
  for (auto& job : opened->jobs) wc::restore_job(*engine, std::move(job));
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

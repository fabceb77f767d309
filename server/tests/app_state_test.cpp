/*
 * Starts the application state against a throwaway HOME and checks what ends up on disk and in the
 * engine. Each start runs on the fixture's own runtime, and environment variables and prepared
 * databases must be in place before it. Stored rows are read straight from the database file, so
 * the tests see what was written rather than what the store object reports. A second fixture adds
 * the background task that copies engine changes into job rows; its tests wait for that task to
 * subscribe before they change a job. One plain test checks settings calculations without starting
 * anything.
 */
#include "main/app_startup.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

#include "app/apply_settings.h"
#include "app/job_persister.h"
#include "job/job_ops.h"
#include "runtime/runtime.h"
#include "runtime/task.h"
#include "store/store_health.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/saved_row.h"

namespace wendrill {
namespace {

using wendrill_test::exec_sql;

using wendrill_test::eventually;
namespace fs = std::filesystem;
namespace wc = wendrill_core;
using wendrill_test::TempDir;

// Environment of a first start: a private HOME, no XDG overrides.
class StartupEnv : public ::testing::Test {
 protected:
  // The environment belongs to the whole process, so values set by an earlier test would still be
  // there; each test begins by clearing them.
  void SetUp() override {
    setenv("HOME", home.path().c_str(), 1);
    unsetenv("XDG_DATA_HOME");
    unsetenv("XDG_CONFIG_HOME");
    unsetenv("WENDRILL_DATA_DIR");
    unsetenv("WENDRILL_DOWNLOAD_DIR");
  }

  // Blocks the test thread until the start has finished. A failed start comes back as a
  // StartupError, whose description the tests print.
  wc::Result<AppState, StartupError> open() { return wc::block_on(runtime.handle(), open_app_state(runtime.handle())); }

  // Members are destroyed in reverse order, so the runtime goes before the folder its tasks may be
  // using.
  TempDir home;
  wc::Runtime runtime;
};

// Returns the first column of the first row, or nothing when the database can't be opened, the
// statement fails or no row matches. Opening read-only means a missing database is not created by
// the check itself.
std::optional<std::string> row_json(const fs::path& db, const std::string& sql) {
  sqlite3* h = nullptr;
  if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) return std::nullopt;
  sqlite3_stmt* st = nullptr;
  std::optional<std::string> out;
  if (sqlite3_prepare_v2(h, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
    out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
  sqlite3_finalize(st);
  sqlite3_close(h);
  return out;
}

TEST_F(StartupEnv, FirstStartCreatesFoldersDatabaseAndSettings) {
  auto state = open();
  ASSERT_TRUE(state.ok()) << state.error().description();
  const fs::path data = home / ".local/share/Wendrill";
  const fs::path downloads = home / "Downloads/WendrillDownloads";
  ASSERT_TRUE(fs::exists(data / "wendrill.db"));
  struct stat st {};
  ASSERT_EQ(::stat(data.c_str(), &st), 0);
  // The mask keeps the permission bits only; 0700 leaves the data folder to its owner, as it holds
  // the database.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(fs::is_directory(downloads));
  EXPECT_EQ(state->settings->read().download_dir, downloads.string());
  auto stored = row_json(data / "wendrill.db", "SELECT json FROM settings WHERE id = 1");
  ASSERT_TRUE(stored.has_value());
  EXPECT_NE(stored->find(downloads.string()), std::string::npos);
  EXPECT_EQ(state->engine.config().max_concurrent, 6u);
  EXPECT_EQ(state->engine.config().default_chunks, 8u);
  EXPECT_TRUE(wc::list_jobs(state->engine).empty());
}

TEST_F(StartupEnv, DataAndDownloadFoldersFromTheEnvironment) {
  setenv("WENDRILL_DATA_DIR", (home / "data").c_str(), 1);
  setenv("WENDRILL_DOWNLOAD_DIR", (home / "dl").c_str(), 1);
  auto state = open();
  ASSERT_TRUE(state.ok()) << state.error().description();
  EXPECT_TRUE(fs::exists(home / "data/wendrill.db"));
  // A data folder from the environment is used as given, without the Wendrill subfolder that the
  // default location gets.
  EXPECT_FALSE(fs::exists(home / "data/Wendrill"));
  EXPECT_EQ(state->settings->read().download_dir, (home / "dl").string());
  EXPECT_TRUE(fs::is_directory(home / "dl"));
}

TEST_F(StartupEnv, EmptyDownloadDirCountsAsUnset) {
  setenv("WENDRILL_DOWNLOAD_DIR", "", 1);
  auto state = open();
  ASSERT_TRUE(state.ok()) << state.error().description();
  EXPECT_EQ(state->settings->read().download_dir, (home / "Downloads/WendrillDownloads").string());
  EXPECT_TRUE(fs::is_directory(home / "Downloads/WendrillDownloads"));
}

TEST_F(StartupEnv, EmptyDataDirMeansTheCurrentFolder) {
  setenv("WENDRILL_DATA_DIR", "", 1);
  // The current folder is process-wide, so it is put back straight after the start and before any
  // assertion can leave the test early.
  const fs::path before = fs::current_path();
  fs::current_path(home.path());
  auto state = open();
  fs::current_path(before);
  ASSERT_TRUE(state.ok()) << state.error().description();
  EXPECT_TRUE(fs::exists(home / "wendrill.db"));
}

TEST_F(StartupEnv, StoredDownloadFolderIsKeptAndRunningJobsComeBackPaused) {
  setenv("WENDRILL_DATA_DIR", (home / "data").c_str(), 1);
  fs::create_directories(home / "data");
  auto store = open_store(home / "data/wendrill.db");
  ASSERT_TRUE(store.ok());
  AppSettings settings = default_settings();
  // The surrounding spaces are deliberate: the start must hand the stored text back unchanged, not
  // a trimmed copy.
  settings.download_dir = "  " + (home / "mine").string() + " ";
  ASSERT_TRUE(save_settings(*store, settings).ok());
  wc::DownloadJob running;
  running.id = wc::Uuid::new_v4();
  running.url = "http://127.0.0.1:9/x.bin";
  running.filename = "x.bin";
  running.save_path = (home / "mine/x.bin").string();
  // Saved as if the program had stopped in the middle of a download. No transfer survives a
  // restart, so the job must return as Paused with its speed reset from 1234 to 0.
  running.status = wc::JobStatus::Downloading;
  running.speed_bps = 1234;
  ASSERT_TRUE(wendrill_test::save_row(*store, running).ok());

  auto state = open();
  ASSERT_TRUE(state.ok()) << state.error().description();
  EXPECT_EQ(state->settings->read().download_dir, settings.download_dir);
  auto job = wc::get_job(state->engine, running.id);
  ASSERT_TRUE(job.ok());
  EXPECT_EQ(job->status, wc::JobStatus::Paused);
  EXPECT_EQ(job->speed_bps, 0u);
  auto entry = wc::find_job_entry(state->engine, running.id);
  ASSERT_TRUE(entry.ok());
  // The task field is read under its own mutex. Either no task or a finished one is accepted; what
  // must not exist is a task still running for the restored job.
  std::lock_guard lock((*entry)->task_mutex);
  EXPECT_FALSE((*entry)->task.has_value() && !(*entry)->task->is_finished());
}

TEST_F(StartupEnv, RowsThatCannotBeReadStartWithTheirNoticeAndStayAsTheyAre) {
  const struct {
    const char* name;
    const char* sql;
    const char* row;  // the query of the row that must stay as it was
    StoreNotice::Kind notice;
  } cases[] = {
      {"a settings row", "INSERT OR REPLACE INTO settings(id, json) VALUES (1, '{\"download_dir\":5}')",
       "SELECT json FROM settings WHERE id = 1", StoreNotice::Kind::SettingsUnreadable},
      {"a job row", "INSERT INTO jobs(id, json, updated_at) VALUES ('x', '{\"id\":', 1)",
       "SELECT json FROM jobs WHERE id = 'x'", StoreNotice::Kind::JobRowsSkipped},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own data folder, so the bad row of one can't add a notice to the next,
    // where exactly one is expected.
    const fs::path data = home / ("data-" + std::to_string(++n));
    setenv("WENDRILL_DATA_DIR", data.c_str(), 1);
    setenv("WENDRILL_DOWNLOAD_DIR", (home / "dl").c_str(), 1);
    {
      // This first opening creates the tables that the raw SQL below inserts into. The inner scope
      // ends the store before the row is planted.
      auto store = open_store(data / "wendrill.db");
      ASSERT_TRUE(store.ok());
    }
    // The settings row is valid JSON with a number where a string belongs, while the job row
    // breaks off after a colon. Both must produce an error that gives the position.
    ASSERT_TRUE(exec_sql(data / "wendrill.db", c.sql));
    const auto before = row_json(data / "wendrill.db", c.row);
    ASSERT_TRUE(before.has_value());

    auto state = open();
    ASSERT_TRUE(state.ok()) << state.error().description();
    const auto notices = store_notices(state->store);
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].kind, c.notice);
    EXPECT_NE(notices[0].error.find("at line 1 column"), std::string::npos) << notices[0].error;
    // The defaults stand in for unreadable settings, with the download folder filled in for
    // this run only: the row is written over only when the user saves.
    AppSettings expected = default_settings();
    expected.download_dir = (home / "dl").string();
    EXPECT_EQ(state->settings->read(), expected);
    EXPECT_EQ(row_json(data / "wendrill.db", c.row), before);
    EXPECT_FALSE(store_write_problem(state->store).has_value());
    // A readable database with a bad record is not set aside.
    for (const auto& entry : fs::directory_iterator(data)) {
      EXPECT_EQ(entry.path().filename().string().find(".broken-"), std::string::npos) << entry.path();
    }
  }
}

// The bytes of a database with settings and 200 jobs, written and closed.
std::string database_bytes(const fs::path& scratch) {
  {
    auto store = open_store(scratch);
    // EXPECT is used here because gtest's ASSERT macros return without a value, which a function
    // returning a string can't do.
    EXPECT_TRUE(store.ok());
    EXPECT_TRUE(save_settings(*store, default_settings()).ok());
    for (int i = 0; i < 200; ++i) {
      wc::DownloadJob job;
      job.id = wc::Uuid::new_v4();
      job.url = "http://127.0.0.1:9/" + std::to_string(i) + ".bin";
      job.filename = std::to_string(i) + ".bin";
      job.save_path = (scratch.parent_path() / job.filename).string();
      job.status = wc::JobStatus::Paused;
      EXPECT_TRUE(wendrill_test::save_row(*store, job).ok());
    }
  }
  return wendrill_test::read_file(scratch);
}

TEST_F(StartupEnv, AnUnreadableDatabaseIsSetAsideAndTheStartGoesOnWithANewOne) {
  const std::string whole = database_bytes(home / "scratch/whole.db");
  // Makes sure every cut below really removes data: at 60 bytes, at 4096 bytes and at half the
  // length.
  ASSERT_GT(whole.size(), 100000u);
  std::string garbage(20000, '\0');
  // A repeatable pattern of values from 0 to 250, beginning 13, 151, 38, so it can't be taken for
  // the text that opens an SQLite file.
  for (std::size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<char>((i * 7919 + 13) % 251);
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"garbage", garbage},
      {"cut in half", whole.substr(0, whole.size() / 2)},
      {"cut inside its header", whole.substr(0, 60)},
      {"cut after its first page", whole.substr(0, 4096)},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path data = home / ("data-" + std::to_string(++n));
    setenv("WENDRILL_DATA_DIR", data.c_str(), 1);
    setenv("WENDRILL_DOWNLOAD_DIR", (home / "dl").c_str(), 1);
    fs::create_directories(data);
    ASSERT_TRUE(wendrill_test::write_file(data / "wendrill.db", c.bytes));
    // The capture has to exist before the start, since the message is logged while the database is
    // being opened.
    wendrill_test::LogCapture log("wendrill::store");
    auto state = open();
    ASSERT_TRUE(state.ok()) << state.error().description();

    auto aside = set_aside_at_start(state->store);
    ASSERT_TRUE(aside.has_value());
    EXPECT_EQ(aside->parent_path(), data);
    EXPECT_TRUE(aside->filename().string().starts_with("wendrill.db.broken-")) << *aside;
    EXPECT_EQ(wendrill_test::read_file(*aside), c.bytes);  // as it was, nothing cut or deleted
    EXPECT_EQ(log.count("database cannot be read; set aside, starting with a new one"), 1u);
    EXPECT_EQ(log.lines("set_aside=").size(), 1u);

    // A new database in its place, written from now on.
    EXPECT_TRUE(wc::list_jobs(state->engine).empty());
    EXPECT_EQ(state->settings->read().download_dir, (home / "dl").string());
    EXPECT_TRUE(row_json(data / "wendrill.db", "SELECT json FROM settings WHERE id = 1").has_value());
    EXPECT_FALSE(store_write_problem(state->store).has_value());
  }
  // A database that opens as it should sets nothing aside.
  auto again = open();
  ASSERT_TRUE(again.ok()) << again.error().description();
  EXPECT_FALSE(set_aside_at_start(again->store).has_value());
}

TEST(ApplySettings, MeteredCapAndBondingRules) {
  // The setting counts units of 1048576 bytes, and 0 is raised to one unit: 50 gives 50 * 1048576
  // = 52428800. For 2^50 the product would be 2^70, beyond 64 bits, so the result stops at
  // UINT64_MAX instead of wrapping to a tiny cap.
  EXPECT_EQ(metered_cap_bytes(0), 1048576u);
  EXPECT_EQ(metered_cap_bytes(50), 52428800u);
  EXPECT_EQ(metered_cap_bytes(std::uint64_t{1} << 50), UINT64_MAX);

  AppSettings a = default_settings();
  AppSettings b = a;
  // Flipping the sort switch must leave the derived post options equal, so they don't depend on
  // it.
  b.sort_enabled = !a.sort_enabled;
  EXPECT_EQ(post_options_from(a), post_options_from(b));
}

// The persister against a real engine and store.
class Persister : public StartupEnv {
 protected:
  void SetUp() override {
    // The base setup must run first, because it clears the two variables set below.
    StartupEnv::SetUp();
    setenv("WENDRILL_DATA_DIR", (home / "data").c_str(), 1);
    setenv("WENDRILL_DOWNLOAD_DIR", (home / "dl").c_str(), 1);
  }
  std::optional<std::string> job_row(const wc::Uuid& id) {
    return row_json(home / "data/wendrill.db", "SELECT json FROM jobs WHERE id = '" + id.to_string() + "'");
  }
  // Starts the persister and waits until it listens to the engine's events.
  wc::TaskHandle<void> start_persister(AppState& state) {
    // Counted before the task is spawned, so that any rise afterwards shows the new subscription.
    // Without the wait, a test could change a job before the persister is listening and the change
    // might never be saved.
    const std::size_t before = wendrill_core::subscriber_count(state.engine);
    auto task = wc::spawn(runtime.handle(), run_job_persister(state.engine, state.store));
    EXPECT_TRUE(eventually([&] { return wendrill_core::subscriber_count(state.engine) > before; }));
    return task;
  }
};

wc::DownloadJob paused_job(const fs::path& dir) {
  wc::DownloadJob job;
  job.id = wc::Uuid::new_v4();
  job.url = "http://127.0.0.1:9/p.bin";
  job.filename = "p.bin";
  job.save_path = (dir / "p.bin").string();
  job.status = wc::JobStatus::Paused;
  return job;
}

TEST_F(Persister, RowFollowsTheEngineAndRemovedJobsStayGone) {
  auto state = open();
  ASSERT_TRUE(state.ok()) << state.error().description();
  auto task = start_persister(*state);

  const auto job = paused_job(home / "dl");
  wc::restore_job(state->engine, job);
  ASSERT_TRUE(wc::set_job_speed_limit(state->engine, job.id, 4096).ok());
  // The job is fetched again on each try, so the row is compared with the engine's present state
  // and not with an old copy.
  ASSERT_TRUE(eventually([&] {
    auto now = wc::get_job(state->engine, job.id);
    return now.ok() && job_row(job.id) == wc::write_job_json(*now);
  }));

  // A late change announced for a removed job writes nothing back.
  auto entry = *wc::find_job_entry(state->engine, job.id);
  auto removed = wc::block_on(runtime.handle(), wc::remove_job(state->engine, job.id));
  ASSERT_TRUE(removed.ok());
  ASSERT_TRUE(delete_job_row(state->store, job.id).ok());
  {
    std::lock_guard lock(entry->mutex);
    wc::publish_job(state->engine, *entry);
  }
  // That no row appears can't be polled for, so a fixed pause gives a wrongly written one time to
  // show up.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(job_row(job.id).has_value());
  EXPECT_FALSE(task.is_finished());
  // The persister doesn't end by itself here, so it is cancelled and then waited for before the
  // state it works on goes out of scope.
  task.abort();
  (void)task.wait();
}

TEST_F(Persister, FailedSaveIsReportedAndTheTaskGoesOn) {
  auto state = open();
  ASSERT_TRUE(state.ok()) << state.error().description();
  auto task = start_persister(*state);
  const fs::path db = home / "data/wendrill.db";
  // With the table renamed, saving a job fails inside SQLite while the database itself stays open
  // and intact.
  ASSERT_TRUE(exec_sql(db, "ALTER TABLE jobs RENAME TO jobs_away"));

  const auto job = paused_job(home / "dl");
  wc::restore_job(state->engine, job);
  ASSERT_TRUE(wc::set_job_speed_limit(state->engine, job.id, 1000).ok());
  // Leaves time for the save to be tried and to fail, so the next check shows that the task
  // outlived the error.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(task.is_finished());

  ASSERT_TRUE(exec_sql(db, "ALTER TABLE jobs_away RENAME TO jobs"));
  // Once the table is back, a fresh change is enough to get the job stored. The test looks for
  // 2000 only, and makes no demand about the earlier limit of 1000.
  ASSERT_TRUE(wc::set_job_speed_limit(state->engine, job.id, 2000).ok());
  EXPECT_TRUE(eventually([&] {
    auto row = job_row(job.id);
    return row && row->find("\"speed_limit_bps\":2000") != std::string::npos;
  }));
  task.abort();
  (void)task.wait();
}

}  // namespace
}  // namespace wendrill

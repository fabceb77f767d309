// The real binary's main-process start and end, without a display.
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <cstdlib>

#include "records/download_job.h"
#include "support/process_run.h"
#include "store/store.h"
#include "support/temp_dir.h"
#include "support/saved_row.h"

namespace wendrill {
namespace {
namespace fs = std::filesystem;
namespace wc = wendrill_core;

// Gives the program a home, data directory and port of its own through environment variables,
// which the child inherits. The tests open data/wendrill.db under the same temporary directory, so
// they can prepare the database before run() and inspect it afterwards.
class MainProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("HOME", dir.path().c_str(), 1);
    setenv("WENDRILL_DATA_DIR", (dir / "data").c_str(), 1);
    setenv("WENDRILL_DOWNLOAD_DIR", (dir / "dl").c_str(), 1);
    setenv("NO_COLOR", "1", 1);
    // Another free port: the API of this process must not collide with a real one.
    setenv("WENDRILL_BIND", ("127.0.0.1:" + std::to_string(wendrill_test::free_tcp_port())).c_str(), 1);
    // No socket exists at this path, so the program cannot reach the desktop's session bus.
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent", 1);
    // With both display variables gone the window fails even when the tests run inside a desktop
    // session.
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
  }

  // A timeout is recorded as a failure but does not stop the test, so the caller can still print
  // the output it got.
  wendrill_test::ProcessResult run() {
    auto out = wendrill_test::run_process({WENDRILL_BINARY}, std::chrono::seconds(60));
    EXPECT_FALSE(out.timed_out);
    return out;
  }

  wendrill_test::TempDir dir;
};

TEST_F(MainProcess, WithoutADisplayTheWindowFailsAndEveryJobIsKept) {
  wc::DownloadJob job;
  job.id = wc::Uuid::new_v4();
  job.url = "http://127.0.0.1:9/kept.bin";
  job.filename = "kept.bin";
  job.save_path = (dir / "dl/kept.bin").string();
  job.status = wc::JobStatus::Completed;
  {
    // The inner block closes this store before the program opens the same database.
    auto store = open_store(dir / "data/wendrill.db");
    ASSERT_TRUE(store.ok());
    ASSERT_TRUE(wendrill_test::save_row(*store, job).ok());
  }
  auto out = run();
  EXPECT_EQ(out.exit_code, 1);
  EXPECT_NE(out.out.find("starting native Windows UI"), std::string::npos) << out.out;
  EXPECT_NE(out.out.find("native UI failed"), std::string::npos) << out.out;
  // rfind with position 0 matches only at the very start, so the error must be the first thing on
  // standard error.
  EXPECT_EQ(out.err.rfind("Error: ", 0), 0u) << out.err;

  auto store = open_store(dir / "data/wendrill.db");
  ASSERT_TRUE(store.ok());
  auto jobs = load_jobs(*store);
  ASSERT_TRUE(jobs.ok());
  ASSERT_EQ(jobs->size(), 1u);
  // Comparing the JSON covers every field it writes, not just the id, so a job altered during
  // start-up would show.
  EXPECT_EQ(wc::write_job_json(jobs->front()), wc::write_job_json(job));
}

TEST_F(MainProcess, ACorruptSettingsRowStartsTheProgramAndStaysUntilTheUserSaves) {
  {
    // Opening the store creates the database with its settings table, which the raw INSERT below
    // needs.
    auto store = open_store(dir / "data/wendrill.db");
    ASSERT_TRUE(store.ok());
  }
  sqlite3* h = nullptr;
  ASSERT_EQ(sqlite3_open((dir / "data/wendrill.db").c_str(), &h), SQLITE_OK);
  // Written through SQLite directly to get text into the row that is not JSON. OR REPLACE works
  // whether or not row 1 exists already.
  ASSERT_EQ(
      sqlite3_exec(h, "INSERT OR REPLACE INTO settings(id, json) VALUES (1, 'not json')", nullptr, nullptr, nullptr),
      SQLITE_OK);
  sqlite3_close(h);
  // Without a display only the window fails; the start goes on to it.
  auto out = run();
  EXPECT_EQ(out.exit_code, 1);
  EXPECT_EQ(out.err.rfind("Error: ", 0), 0u) << out.err;
  EXPECT_NE(out.out.find("settings cannot be read; using the defaults and keeping the row"), std::string::npos)
      << out.out;
  EXPECT_NE(out.out.find("starting native Windows UI"), std::string::npos) << out.out;

  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_open((dir / "data/wendrill.db").c_str(), &h), SQLITE_OK);
  ASSERT_EQ(sqlite3_prepare_v2(h, "SELECT json FROM settings WHERE id = 1", -1, &st, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  // SQLite owns this text and frees it with the statement, so it is compared before the finalize.
  // The statement must in turn be finalized before the close, which would otherwise report the
  // connection as busy.
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), "not json");
  sqlite3_finalize(st);
  sqlite3_close(h);
}

}  // namespace
}  // namespace wendrill

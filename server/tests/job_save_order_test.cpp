// Job saves against the real engine, store and persister: a late save never takes a row
// back, a new job is stored before it starts, and a store that keeps refusing is reported
// once per error.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "api/api_state.h"
#include "api/handlers.h"
#include "app/job_persister.h"
#include "app/job_save_now.h"
#include "app/repeat_filter.h"
#include "job/job_ops.h"
#include "job/job_start.h"
#include "main/app_startup.h"
#include "runtime/runtime.h"
#include "runtime/task.h"
#include "store/store_health.h"
#include "support/saved_row.h"
#include "support/byte_pattern.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/nginx_fixture.h"
#include "support/temp_dir.h"

namespace wendrill {
namespace {

using wendrill_test::exec_sql;

using wendrill_test::eventually;
namespace fs = std::filesystem;
namespace wc = wendrill_core;
using namespace std::chrono_literals;

class SaveOrder : public ::testing::Test {
 protected:
  void SetUp() override {
    WENDRILL_REQUIRE_NGINX();
    setenv("HOME", home.path().c_str(), 1);
    setenv("WENDRILL_DATA_DIR", (home / "data").c_str(), 1);
    setenv("WENDRILL_DOWNLOAD_DIR", (home / "dl").c_str(), 1);
    fs::create_directories(home / "www");
    ASSERT_TRUE(wendrill_test::write_file(home / "www/small.bin", wendrill_test::pattern_bytes(0, 64 * 1024)));
    std::string error;
    nginx = wendrill_test::NginxServer::start({.root = home / "www"}, &error);
    ASSERT_TRUE(nginx) << error;
  }

  AppState open() {
    auto state = wc::block_on(runtime.handle(), open_app_state(runtime.handle()));
    if (!state) throw std::runtime_error(state.error().description());
    return *state;
  }

  // The persister, subscribed before the test goes on.
  wc::TaskHandle<void> start_persister(const AppState& state) {
    auto task = wc::spawn(runtime.handle(), run_job_persister(state.engine, state.store));
    EXPECT_TRUE(eventually([&] { return wendrill_core::subscriber_count(state.engine) > 0; }));
    return task;
  }

  std::optional<wc::DownloadJob> stored(const AppState& state, const wc::Uuid& id) {
    auto jobs = load_jobs(state.store);
    if (!jobs) return std::nullopt;
    for (auto& j : *jobs) {
      if (j.id == id) return j;
    }
    return std::nullopt;
  }

  wc::NewDownload request() {
    wc::NewDownload r;
    r.url = nginx->url("/small.bin");
    return r;
  }

  wendrill_test::TempDir home;
  wc::Runtime runtime;
  std::unique_ptr<wendrill_test::NginxServer> nginx;
};

TEST_F(SaveOrder, AFirstSaveDelayedPastTheEndLeavesTheRowCompleted) {
  const AppState state = open();
  auto persister = start_persister(state);

  // A new job's first save held back until the job has finished and the persister has
  // stored it: the late save must not bring back the queued job it was made for.
  auto first = wc::block_on(runtime.handle(), wc::register_new_job(state.engine, request()));
  ASSERT_TRUE(first.ok());
  ASSERT_EQ(first->status, wc::JobStatus::Queued);
  ASSERT_TRUE(wc::start_new_job(state.engine, first->id).ok());
  ASSERT_TRUE(eventually([&] {
    auto row = stored(state, first->id);
    return row && row->status == wc::JobStatus::Completed;
  }));
  persister.abort();
  (void)persister.wait();

  auto late = save_job_now(state.store, state.engine, first->id);
  ASSERT_TRUE(late.ok());
  EXPECT_TRUE(*late);
  auto row = stored(state, first->id);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->status, wc::JobStatus::Completed);
  EXPECT_EQ(row->downloaded_bytes, 64u * 1024);

  // A job removed meanwhile is not brought back by a save that comes after it.
  ASSERT_TRUE(wc::block_on(runtime.handle(), wc::remove_job(state.engine, first->id)).ok());
  ASSERT_TRUE(delete_job_row(state.store, first->id).ok());
  late = save_job_now(state.store, state.engine, first->id);
  ASSERT_TRUE(late.ok());
  EXPECT_FALSE(*late);
  EXPECT_FALSE(stored(state, first->id));
}

TEST_F(SaveOrder, AnAddTheStoreRefusesAnswers500AndLeavesNoJob) {
  const AppState state = open();
  const ApiState api(state, ApiEffects{});
  ASSERT_TRUE(exec_sql(home / "data/wendrill.db", "ALTER TABLE jobs RENAME TO jobs_away"));

  auto refused = wc::block_on(runtime.handle(), add_job(api, request()));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().status, 500);
  EXPECT_NE(refused.error().message.find("no such table: jobs"), std::string::npos) << refused.error().message;
  EXPECT_TRUE(wc::list_jobs(state.engine).empty());
  EXPECT_EQ(store_write_problem(state.store), refused.error().message);
  EXPECT_EQ(nginx->access_log().size(), 0u) << "the refused job must never start";

  // Once the store writes again, an add is stored before its task can change it.
  ASSERT_TRUE(exec_sql(home / "data/wendrill.db", "ALTER TABLE jobs_away RENAME TO jobs"));
  auto added = wc::block_on(runtime.handle(), add_job(api, request()));
  ASSERT_TRUE(added.ok()) << added.error().message;
  EXPECT_FALSE(store_write_problem(state.store));
  EXPECT_TRUE(stored(state, added->id));
  (void)wc::block_on(runtime.handle(), wc::remove_job(state.engine, added->id));
}

TEST_F(SaveOrder, RepeatedSaveFailuresAreLoggedOncePerError) {
  wendrill_test::LogCapture log("wendrill");
  const AppState state = open();
  auto persister = start_persister(state);
  auto paused = [&](const char* name) {
    wc::DownloadJob job;
    job.id = wc::Uuid::new_v4();
    job.url = nginx->url("/small.bin");
    job.filename = name;
    job.save_path = (home / "dl" / name).string();
    job.status = wc::JobStatus::Paused;
    wc::restore_job(state.engine, job);
    return job;
  };
  const auto refused = paused("refused.bin");
  const auto marker = paused("marker.bin");
  // The database refuses the rows of one job only, so the other shows how far the
  // persister has come: it handles events in the order they were published.
  const std::string when =
      "WHEN NEW.id = '" + refused.id.to_string() + "' BEGIN SELECT RAISE(ABORT, 'refused row'); END";
  ASSERT_TRUE(exec_sql(home / "data/wendrill.db", ("CREATE TRIGGER no_insert BEFORE INSERT ON jobs " + when).c_str()));
  ASSERT_TRUE(exec_sql(home / "data/wendrill.db", ("CREATE TRIGGER no_update BEFORE UPDATE ON jobs " + when).c_str()));

  for (std::uint64_t limit = 1000; limit < 1010; ++limit) {
    ASSERT_TRUE(wc::set_job_speed_limit(state.engine, refused.id, limit).ok());
  }
  ASSERT_TRUE(wc::set_job_speed_limit(state.engine, marker.id, 5000).ok());
  ASSERT_TRUE(eventually([&] {
    auto row = stored(state, marker.id);
    return row && row->speed_limit_bps == std::optional<std::uint64_t>(5000);
  }));
  EXPECT_FALSE(stored(state, refused.id));
  EXPECT_EQ(log.count("failed to persist job"), 1u);
  EXPECT_EQ(log.count("refused row"), 1u);
  persister.abort();
  (void)persister.wait();
}

TEST(RepeatFilter, OneReportPerDistinctMessagePerPeriod) {
  using Clock = RepeatFilter::Clock;
  RepeatFilter filter(std::chrono::minutes(1));
  const Clock::time_point t0{};
  struct Step {
    const char* message;
    Clock::duration at;
    bool admitted;
  };
  const Step steps[] = {
      {"disk full", 0s, true},           {"disk full", 1s, false}, {"database is locked", 2s, true},
      {"disk full", 59s, false},         {"disk full", 60s, true}, {"database is locked", 61s, false},
      {"database is locked", 62s, true},
  };
  for (const auto& s : steps) {
    EXPECT_EQ(filter.admit(s.message, t0 + s.at), s.admitted) << s.message << " at " << s.at.count();
  }
}

}  // namespace
}  // namespace wendrill

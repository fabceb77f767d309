// The auto-delete pass on a real engine and a real database file.
#include <gtest/gtest.h>

#include "job/job_ops.h"
#include "runtime/task.h"
#include "scheduler/auto_delete.h"
#include "store/store.h"
#include "support/engine_harness.h"
#include "support/http_test_server.h"
#include "support/temp_dir.h"

using namespace wendrill;
using namespace wendrill_core;
using namespace wendrill_test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

struct Deleting {
  Deleting() : store(*open_store(db.path() / "wendrill.db")) { server.on_any(pattern_handler({.size = 5000})); }
  DownloadJob completed(const std::string& name, std::uint64_t after_secs) {
    NewDownload r;
    r.url = server.url("/" + name);
    r.auto_delete_after_secs = after_secs;
    auto job = h.create(r);
    job = h.wait_for_status(job.id, JobStatus::Completed);
    EXPECT_TRUE(save_job(store, job));
    return job;
  }
  bool row_exists(const Uuid& id) {
    auto rows = load_jobs(store);
    EXPECT_TRUE(rows);
    for (const auto& j : *rows) {
      if (j.id == id) return true;
    }
    return false;
  }

  HttpTestServer server;
  EngineHarness h;
  TempDir db{"wendrill-db"};
  Store store;
};

TEST(AutoDelete, DueJobsGoWithFileSideFileAndRowOthersStay) {
  Deleting d;
  const DownloadJob due = d.completed("due.bin", 0);
  const DownloadJob later = d.completed("later.bin", 3600);
  write_file(due.save_path + ".wendrill", "x");
  ASSERT_TRUE(due.delete_after && later.delete_after);

  // The first pass of the task runs at once.
  auto task = spawn(d.h.runtime(), run_auto_delete(d.h.engine(), d.store));
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (d.row_exists(due.id) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  task.abort();
  (void)task.wait();  // its pass may still be cleaning up the row

  EXPECT_FALSE(get_job(d.h.engine(), due.id));
  EXPECT_FALSE(fs::exists(due.save_path));
  EXPECT_FALSE(fs::exists(due.save_path + ".wendrill"));
  EXPECT_FALSE(d.row_exists(due.id));
  EXPECT_TRUE(get_job(d.h.engine(), later.id));
  EXPECT_TRUE(fs::exists(later.save_path));
  EXPECT_TRUE(d.row_exists(later.id));
}

TEST(AutoDelete, AFileAnotherJobNamesIsKept) {
  Deleting d;
  const DownloadJob due = d.completed("shared.bin", 0);
  // A second record that names the same file (restored from an older row, say).
  DownloadJob twin = due;
  twin.id = Uuid::new_v4();
  twin.delete_after = std::nullopt;
  restore_job(d.h.engine(), twin);
  block_on(d.h.runtime(), auto_delete_pass(d.h.engine(), d.store, *due.delete_after));
  EXPECT_FALSE(get_job(d.h.engine(), due.id));
  EXPECT_FALSE(d.row_exists(due.id));
  EXPECT_TRUE(fs::exists(due.save_path));
}

}  // namespace

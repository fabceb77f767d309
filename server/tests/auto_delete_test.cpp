// The auto-delete pass on a real engine and a real database file.

#include <gtest/gtest.h>

#include "engine/resume_mark.h"
#include "job/job_ops.h"
#include "runtime/task.h"
#include "scheduler/auto_delete.h"
#include "store/store.h"
#include "support/engine_harness.h"
#include "support/eventually.h"
#include "support/http_test_server.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/saved_row.h"

using namespace wendrill;
using namespace wendrill_core;
using namespace wendrill_test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

using wendrill_test::exec_sql;

struct Deleting {
  Deleting() : store(*open_store(db.path() / "wendrill.db")) { server.on_any(pattern_handler({.size = 5000})); }
  DownloadJob completed(const std::string& name, std::uint64_t after_secs) {
    NewDownload r;
    r.url = server.url("/" + name);
    r.auto_delete_after_secs = after_secs;
    auto job = h.create(r);
    job = h.wait_for_status(job.id, JobStatus::Completed);
    EXPECT_TRUE(wendrill_test::save_row(store, job));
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
  ASSERT_TRUE(write_resume_mark(due.save_path, ResumeMark{due.url, {"\"e\"", std::nullopt}, due.id}));
  // A file the job did not make where a mark would go stays when the job goes.
  const DownloadJob beside = d.completed("beside.bin", 0);
  write_file(beside.save_path + ".wendrill", "mine");
  ASSERT_TRUE(due.delete_after && later.delete_after);

  // The first pass of the task runs at once.
  auto task = spawn(d.h.runtime(), run_auto_delete(d.h.engine(), d.store));
  // Each job's row goes first, then its file.
  auto gone = [&](const DownloadJob& j) { return !d.row_exists(j.id) && !fs::exists(j.save_path); };
  (void)eventually([&] { return gone(due) && gone(beside) && !fs::exists(due.save_path + ".wendrill"); });
  task.abort();
  (void)task.wait();  // its pass may still be cleaning up the row

  EXPECT_FALSE(get_job(d.h.engine(), due.id));
  EXPECT_FALSE(fs::exists(due.save_path));
  EXPECT_FALSE(fs::exists(due.save_path + ".wendrill"));
  EXPECT_FALSE(d.row_exists(due.id));
  EXPECT_FALSE(fs::exists(beside.save_path));
  EXPECT_EQ(read_file(beside.save_path + ".wendrill"), "mine");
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

// The row goes first: when the store keeps it, nothing changes: the job stays registered
// with its row and its file (and is deleted at a later pass).
TEST(AutoDelete, ARowTheStoreKeepsKeepsItsFile) {
  Deleting d;
  LogCapture log("wendrill");
  const DownloadJob due = d.completed("kept.bin", 0);
  ASSERT_TRUE(exec_sql(d.db.path() / "wendrill.db", kKeepJobRows));
  block_on(d.h.runtime(), auto_delete_pass(d.h.engine(), d.store, *due.delete_after));
  EXPECT_TRUE(get_job(d.h.engine(), due.id));
  EXPECT_TRUE(d.row_exists(due.id));
  EXPECT_TRUE(fs::exists(due.save_path)) << "a stored completed job lost its file";
  EXPECT_EQ(log.count("auto-delete db cleanup failed"), 1u);
}

}  // namespace

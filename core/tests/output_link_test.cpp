// A symbolic link put at a download's path (while it is paused, while it waits for a
// slot, or while the program is down) is never written through: the job fails naming the
// path, and the link and the file it leads to stay as they were.
#include <gtest/gtest.h>

#include "job/job_ops.h"
#include "support/engine_harness.h"
#include "support/http_test_server.h"
#include "support/temp_dir.h"

using namespace wendrill_core;
using namespace wendrill_test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

enum class When { Paused, Queued, Restarted };

struct LinkCase {
  const char* name;
  When when;
};

class OutputLink : public ::testing::TestWithParam<LinkCase> {};

TEST_P(OutputLink, FailsTheJobAndLeavesTheLinkAndItsTarget) {
  const std::uint64_t size = 2 << 20;
  HttpTestServer server;
  server.on("/f.bin", pattern_handler({.size = size, .throttle_bps = 512 << 10}));
  server.on("/slow.bin", pattern_handler({.size = 64 << 20, .throttle_bps = 64 << 10}));
  EngineHarness h(1);
  fs::create_directories(h.download_dir());
  // A file of the user's of the download's very size: written through, it would pass for
  // the finished download.
  TempDir user("wendrill-user");
  const fs::path target = user / "precious.bin";
  const std::string precious(size, 'u');
  ASSERT_TRUE(write_file(target, precious));

  Uuid id;
  fs::path path;
  switch (GetParam().when) {
    case When::Paused: {
      const DownloadJob job = h.create(request_for(server.url("/f.bin"), 4));
      h.wait_for(
          job.id, [](const DownloadJob& j) { return j.downloaded_bytes > 100000; }, 10s, "some bytes");
      ASSERT_TRUE(pause_job(h.engine(), job.id));
      h.wait_for_status(job.id, JobStatus::Paused);
      id = job.id;
      path = h.job(id).save_path;
      fs::remove(path);
      fs::create_symlink(target, path);
      ASSERT_TRUE(resume_job(h.engine(), id));
      break;
    }
    case When::Queued: {
      const DownloadJob holder = h.create(request_for(server.url("/slow.bin"), 1));
      h.wait_for_status(holder.id, JobStatus::Downloading);
      const DownloadJob job = h.create(request_for(server.url("/f.bin"), 4));
      ASSERT_EQ(h.job(job.id).status, JobStatus::Queued);
      id = job.id;
      path = job.save_path;
      fs::create_symlink(target, path);
      ASSERT_TRUE(cancel_job(h.engine(), holder.id));
      break;
    }
    case When::Restarted: {
      // As a run killed midway left it: four ranges with their first KiB each.
      DownloadJob stored = stored_paused_job(h, server.url("/f.bin"), "f.bin", size);
      for (auto& c : stored.chunks) c.written = 1024;
      stored.downloaded_bytes = 4096;
      stored.status = JobStatus::Downloading;
      id = stored.id;
      path = stored.save_path;
      fs::create_symlink(target, path);
      restore_job(h.engine(), stored);
      ASSERT_TRUE(resume_job(h.engine(), id));
      break;
    }
  }
  const DownloadJob done = h.wait_for(id, finished, 30s, "the end");
  EXPECT_EQ(done.status, JobStatus::Failed) << describe(done);
  ASSERT_TRUE(done.error) << describe(done);
  EXPECT_NE(done.error->find(path.string()), std::string::npos) << *done.error;
  EXPECT_NE(done.error->find("symbolic link"), std::string::npos) << *done.error;
  EXPECT_TRUE(fs::is_symlink(path));
  EXPECT_EQ(fs::read_symlink(path), target);
  EXPECT_TRUE(read_file(target) == precious) << "the link's target was written";
}

INSTANTIATE_TEST_SUITE_P(Cases, OutputLink,
                         ::testing::Values(LinkCase{"WhilePaused", When::Paused}, LinkCase{"WhileQueued", When::Queued},
                                           LinkCase{"BetweenRuns", When::Restarted}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

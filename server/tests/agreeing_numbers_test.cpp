// The numbers the API and the windows give for the jobs of a real engine agree with each
// other: done bytes and size, connections and "Stop", the ACTIVE count and the Monitor's
// list, and the order of jobs added in one second.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "dialog/progress_text.h"
#include "engine/engine.h"
#include "job/job_ops.h"
#include "support/engine_harness.h"
#include "support/hls_fixtures.h"
#include "support/http_test_server.h"
#include "support/nginx_fixture.h"
#include "support/temp_dir.h"
#include "ui/job_list.h"
#include "ui/queue_model.h"
#include "ui/shell_model.h"
#include "widgets/badges.h"

namespace {

using namespace wendrill_core;
using namespace wendrill_test;
using namespace std::chrono_literals;

// The job as the API sends it.
DownloadJob through_the_api(const DownloadJob& job) {
  auto read = job_from_json(write_job_json(job));
  EXPECT_TRUE(read.ok());
  return read.ok() ? *read : DownloadJob{};
}

std::vector<std::string> names(const std::vector<DownloadJob>& jobs, const std::vector<std::size_t>& rows) {
  std::vector<std::string> out;
  for (std::size_t i : rows) out.push_back(jobs[i].filename);
  return out;
}

TEST(AgreeingNumbers, TheApiAndTheWindowsTellTheSame) {
  WENDRILL_REQUIRE_NGINX();
  TempDir www("wendrill-numbers");
  const HlsStream stream = make_hls_fixture(HlsFixture::PlainTs, www / "s");
  auto nginx = start_nginx({.root = www.path()});
  ASSERT_TRUE(nginx);
  HttpTestServer server;
  server.on("/small.bin", pattern_handler(PatternOptions{.size = 64 << 10}));
  // Slow enough to be running, or waiting behind one that runs, while it is looked at.
  server.on_any(pattern_handler(PatternOptions{.size = 64 << 20, .throttle_bps = 256 << 10}));
  EngineHarness h(1, 4);  // one job at a time, four ranges each

  struct Row {
    std::string what;
    std::uint64_t api, window;
  };
  std::vector<Row> rows;

  // A finished stream: its segments (TS) added up to more than the MP4 made of them.
  NewDownload r;
  r.url = nginx->url("/s/index.m3u8");
  const DownloadJob s = h.wait_for(h.create(r).id, finished, 60s, "the stream's end");
  ASSERT_EQ(s.status, JobStatus::Completed) << describe(s);
  ASSERT_TRUE(s.total_bytes);
  const DownloadJob api_s = through_the_api(h.job(s.id));
  rows.push_back({"stream: API done bytes / size", api_s.downloaded_bytes, *api_s.total_bytes});
  rows.push_back({"stream: API / window done bytes", api_s.downloaded_bytes, wendrill::ui::shown_done_bytes(s)});
  EXPECT_EQ(*s.total_bytes, std::filesystem::file_size(s.save_path));

  // An ended file and a stopped one hold no connections and offer no "Stop".
  const DownloadJob done = h.wait_for_status(h.create(request_for(server.url("/small.bin"))).id, JobStatus::Completed);
  const DownloadJob slow = h.create(request_for(server.url("/stopped.bin")));
  h.wait_for(
      slow.id, [](const DownloadJob& j) { return j.downloaded_bytes > 0; }, 20s, "the first bytes");
  ASSERT_TRUE(cancel_job(h.engine(), slow.id));
  const DownloadJob stopped = h.wait_for_status(slow.id, JobStatus::Cancelled);
  for (const DownloadJob* j : {&done, &stopped}) {
    const std::string what(job_status_word(j->status));
    rows.push_back({what + ": connections", 0, wendrill::ui::shown_connections(*j)});
    rows.push_back({what + ": offers Stop", 0, wendrill::job_actions(j->status).stop ? 1u : 0u});
  }

  // Queued beside running: ACTIVE counts what the Monitor page lists.
  const DownloadJob running = h.create(request_for(server.url("/running.bin")));
  h.wait_for_status(running.id, JobStatus::Downloading);
  // Three added in one second (tried again when a second ends between them), queued behind it.
  std::vector<DownloadJob> three;
  for (int attempt = 0; attempt < 5; ++attempt) {
    three.clear();
    for (const char* name : {"first.bin", "second.bin", "third.bin"}) {
      three.push_back(h.create(request_for(server.url(std::string("/") + name), std::nullopt, name)));
    }
    if (three.front().created_at == three.back().created_at) break;
    for (const DownloadJob& j : three) ASSERT_TRUE(h.remove(j.id, true));
  }
  ASSERT_EQ(three.front().created_at, three.back().created_at) << "three jobs in one second";
  const std::vector<DownloadJob> listed = list_jobs(h.engine());
  const wendrill::ui::ShellStats stats = wendrill::ui::compute_stats(listed);
  rows.push_back({"ACTIVE / Monitor's list", stats.active, wendrill::ui::live_transfers(listed).size()});
  rows.push_back({"ACTIVE / running jobs", stats.active, 1});

  for (const Row& row : rows) EXPECT_EQ(row.api, row.window) << row.what;

  // The API lists them newest first, of the three the last added first; the window's own
  // list, told of them one by one as they come, holds them in the same order.
  std::vector<DownloadJob> only_three;
  for (const DownloadJob& j : listed) {
    for (const DownloadJob& t : three) {
      if (j.id == t.id) only_three.push_back(j);
    }
  }
  ASSERT_EQ(only_three.size(), 3u);
  const std::vector<std::string> newest = {"third.bin", "second.bin", "first.bin"};
  const std::vector<std::size_t> as_listed = {0, 1, 2};
  EXPECT_EQ(names(only_three, as_listed), newest);
  wendrill::ui::JobList told;
  for (const DownloadJob& j : three) told.put(j);
  std::vector<std::string> told_order;
  for (const DownloadJob& j : told) told_order.push_back(j.filename);
  EXPECT_EQ(told_order, newest);
  wendrill::ui::QueueView view;
  view.newest_first = true;
  EXPECT_EQ(names(only_three, wendrill::ui::visible_rows(only_three, view)), newest);
  view.newest_first = false;
  EXPECT_EQ(names(only_three, wendrill::ui::visible_rows(only_three, view)),
            (std::vector<std::string>{"first.bin", "second.bin", "third.bin"}));
}

}  // namespace

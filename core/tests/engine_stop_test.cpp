// The engine's end in the middle of downloads: every task it started is stopped and
// waited for, so nothing of it outlives its runtime (LeakSanitizer would find the
// coroutine frames of transfers parked in the transport otherwise).
#include <gtest/gtest.h>

#if (defined(WENDRILL_SANITIZED) || defined(__SANITIZE_ADDRESS__)) && __has_include(<sanitizer/lsan_interface.h>)
#include <sanitizer/lsan_interface.h>
#define WENDRILL_LEAK_CHECK 1
#endif

#include <optional>
#include <thread>

#include "engine/engine.h"
#include "job/job_ops.h"
#include "runtime/runtime.h"
#include "runtime/task.h"
#include "support/engine_harness.h"
#include "support/eventually.h"
#include "support/http_test_server.h"
#include "support/temp_dir.h"

using namespace wendrill_core;
using namespace wendrill_test;
using namespace std::chrono_literals;

namespace {

constexpr const char* kPlaylist =
    "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:1\n#EXT-X-PLAYLIST-TYPE:VOD\n"
    "#EXTINF:1.0,\ns0.ts\n#EXTINF:1.0,\ns1.ts\n#EXTINF:1.0,\ns2.ts\n#EXTINF:1.0,\ns3.ts\n"
    "#EXTINF:1.0,\ns4.ts\n#EXTINF:1.0,\ns5.ts\n#EXT-X-ENDLIST\n";

// Waits for `done` on the engine's record of `id`, at most `limit`.
bool wait_until(const Engine& engine, const Uuid& id, bool (*done)(const DownloadJob&),
                std::chrono::milliseconds limit) {
  return eventually(
      [&] {
        auto j = get_job(engine, id);
        return j && done(*j);
      },
      limit);
}

}  // namespace

TEST(EngineStop, MidDownloadEndsEveryTaskBeforeTheRuntime) {
  HttpTestServer server;
  const std::uint64_t size = 4 << 20;
  // Bodies that stop coming (transfers parked in a read) and heads that never come
  // (transfers parked in the request), for a file and for a stream's segments.
  server.on("/held.bin", pattern_handler(PatternOptions{.size = size, .stall = Stall{.after_bytes = 20000}}));
  server.on("/late.bin", [size](const RecordedRequest& r) {
    Reply reply = pattern_reply(PatternOptions{.size = size}, r);
    if (r.method == "GET" && r.header("Range") != "bytes=0-0") reply.delay = 60s;
    return reply;
  });
  server.on("/v/index.m3u8", status_handler(200, kPlaylist, {{"Content-Type", "application/vnd.apple.mpegurl"}}));
  server.on_any([](const RecordedRequest&) {
    Reply reply;
    reply.pattern_length = 200000;
    reply.stall = Stall{.after_bytes = 1000};
    return reply;
  });
  TempDir dir;
  std::vector<Uuid> ids;
  {
    Runtime runtime(RuntimeOptions{4, 4});
    EngineConfig config;
    config.download_dir = dir.path() / "downloads";
    config.max_concurrent = 4;
    auto engine = create_engine(runtime.handle(), config);
    ASSERT_TRUE(engine);
    for (const char* path : {"/held.bin", "/late.bin", "/v/index.m3u8"}) {
      NewDownload request;
      request.url = server.url(path);
      request.chunks = 4;
      auto job = block_on(runtime.handle(), create_job(*engine, request));
      ASSERT_TRUE(job) << error_message(job.error());
      ids.push_back(job->id);
    }
    EXPECT_TRUE(wait_until(
        *engine, ids[0], [](const DownloadJob& j) { return j.downloaded_bytes > 0; }, 10s));
    for (const auto& id : ids) {
      EXPECT_TRUE(wait_until(
          *engine, id, [](const DownloadJob& j) { return j.status == JobStatus::Downloading; }, 10s));
    }
    // Every range of the late file and some segments have been asked for.
    const auto asked = [&] {
      std::size_t late = 0, segments = 0;
      for (const auto& r : server.requests()) {
        late += r.path == "/late.bin" && r.method == "GET" && r.header("Range") != "bytes=0-0";
        segments += r.path.ends_with(".ts");
      }
      return late >= 4 && segments >= 4;
    };
    ASSERT_TRUE(eventually(asked, 10s));

    stop_engine(*engine);
    EXPECT_EQ(engine->running_tasks(), 0u);
    // The end is no cancel: every job keeps the state it had.
    for (const auto& id : ids) {
      auto j = get_job(*engine, id);
      ASSERT_TRUE(j);
      EXPECT_EQ(j->status, JobStatus::Downloading) << describe(*j);
    }
    // A job started after the end does not run.
    NewDownload late;
    late.url = server.url("/held.bin");
    auto after = block_on(runtime.handle(), create_job(*engine, late));
    ASSERT_TRUE(after);
    stop_engine(*engine);
    EXPECT_EQ(engine->running_tasks(), 0u);
  }
#ifdef WENDRILL_LEAK_CHECK
  EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0) << "something the engine started outlived it";
#endif
}

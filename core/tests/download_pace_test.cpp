// How evenly downloads move: limits of any size hold against nginx, and a slow link's
// bytes reach the record steadily, not a block at a time.
#include <gtest/gtest.h>

#include "engine/engine_settings.h"
#include "job/job_ops.h"
#include "support/byte_pattern.h"
#include "support/engine_harness.h"
#include "support/http_test_server.h"
#include "support/nginx_fixture.h"

using namespace wendrill_core;
using namespace wendrill_test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

struct LimitCase {
  const char* name;
  std::uint64_t limit;  // bytes per second
  bool global;          // the engine's limit, else the job's
  std::uint64_t size;
  std::uint32_t chunks;
};

class SpeedLimits : public ::testing::TestWithParam<LimitCase> {};

// The time the record takes to gain six seconds' worth of bytes at the limit, measured
// after a second and a half of warm-up. Bounds are loose; a limit moving in 64 KiB steps
// (100000 B/s giving 65536, 1000 giving nothing) or not holding at all falls outside.
TEST_P(SpeedLimits, BytesOverSixSecondsKeepTheLimit) {
  WENDRILL_REQUIRE_NGINX();
  const LimitCase& c = GetParam();
  TempDir www("wendrill-www");
  ASSERT_TRUE(write_pattern_file(www / "f.bin", c.size));
  std::string err;
  auto nginx = NginxServer::start(NginxOptions{www.path()}, &err);
  ASSERT_TRUE(nginx) << err;

  EngineHarness h;
  if (c.global) set_global_speed_limit(h.engine(), c.limit);
  NewDownload r;
  r.url = nginx->url("/f.bin");
  r.chunks = c.chunks;
  if (!c.global) r.speed_limit_bps = c.limit;
  const auto job = h.create(r);
  const std::uint64_t warm = c.limit * 3 / 2;
  const DownloadJob first = h.wait_for(
      job.id, [&](const DownloadJob& j) { return j.downloaded_bytes >= warm; }, 20s,
      "a second and a half at the limit");
  const auto t0 = Clock::now();
  const std::uint64_t target = first.downloaded_bytes + c.limit * 6;
  const DownloadJob later = h.wait_for(
      job.id, [&](const DownloadJob& j) { return j.downloaded_bytes >= target; }, 20s, "six more seconds at the limit");
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  const double rate = static_cast<double>(later.downloaded_bytes - first.downloaded_bytes) / seconds;
  EXPECT_GT(rate, c.limit * 0.75) << seconds << " s";
  EXPECT_LT(rate, c.limit * 1.2) << seconds << " s";
  EXPECT_LT(later.downloaded_bytes, c.size) << "the file ended inside the window";
  // The shown speed is the limit's, within the loose bounds.
  EXPECT_GT(later.speed_bps, c.limit / 2);
  EXPECT_LT(later.speed_bps, c.limit * 3 / 2);
}

INSTANTIATE_TEST_SUITE_P(Limits, SpeedLimits,
                         ::testing::Values(LimitCase{"Job1KBps", 1000, false, 64 << 10, 8},
                                           LimitCase{"Job100KBps", 100'000, false, 2 << 20, 8},
                                           LimitCase{"Global5MBps", 5'000'000, true, 64 << 20, 8}),
                         [](const ::testing::TestParamInfo<LimitCase>& info) { return std::string(info.param.name); });

// A server trickling 50 KB/s in small slices: the record's count moves on (almost)
// every 250 ms tick and its speed and time left follow the link, instead of jumping once
// per buffered block.
TEST(SlowLink, CountersMoveEveryTickAndShowTheLinkSpeed) {
  constexpr std::uint64_t kSize = 300'000;  // six seconds
  HttpTestServer server;
  server.on("/slow.bin", pattern_handler(PatternOptions{.size = kSize, .throttle_bps = 50'000}));
  EngineHarness h;
  NewDownload r;
  r.url = server.url("/slow.bin");
  r.chunks = 1;
  const auto job = h.create(r);
  h.wait_for(
      job.id, [](const DownloadJob& j) { return j.downloaded_bytes > 0; }, 10s, "the first bytes");

  // The record, polled until the download ends: the longest time its count stood still,
  // and its speed after the first two and a half seconds.
  auto last_change = Clock::now();
  const auto start = last_change;
  std::uint64_t last_bytes = 0;
  Clock::duration longest{0};
  std::vector<DownloadJob> late;
  h.wait_for(
      job.id,
      [&](const DownloadJob& j) {
        const auto now = Clock::now();
        if (j.downloaded_bytes != last_bytes) {
          longest = std::max(longest, now - last_change);
          last_change = now;
          last_bytes = j.downloaded_bytes;
        }
        if (now - start > 2500ms && j.status == JobStatus::Downloading && j.downloaded_bytes < kSize * 9 / 10)
          late.push_back(j);
        return j.status != JobStatus::Downloading;
      },
      30s, "the end of the download");
  EXPECT_EQ(h.job(job.id).status, JobStatus::Completed) << describe(h.job(job.id));
  // One tick is 250 ms; a count that waits for whole blocks stands still for five seconds.
  // The bound is loose enough for two busy cores and still far below that.
  EXPECT_LT(std::chrono::duration<double>(longest).count(), 2.5);
  ASSERT_FALSE(late.empty());
  for (const auto& j : late) {
    EXPECT_GT(j.speed_bps, 30'000u) << describe(j);
    EXPECT_LT(j.speed_bps, 80'000u) << describe(j);
    EXPECT_TRUE(j.eta_secs) << describe(j);
  }
}

}  // namespace

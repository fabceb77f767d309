// Downloads spread over two local addresses (127.0.0.1 and 127.0.0.2 as sources),
// against nginx and against the programmable server for faults.
#include "transfer/link_bonding.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "engine/engine_settings.h"
#include "job/job_ops.h"
#include "support/byte_pattern.h"
#include "support/engine_harness.h"
#include "support/http_test_server.h"
#include "support/log_capture.h"
#include "support/nginx_fixture.h"

using namespace wendrill_core;
using namespace wendrill_test;
using namespace std::chrono_literals;

namespace {

constexpr std::uint64_t kMiB = 1048576;
const char* const kFirst = "127.0.0.1";
const char* const kSecond = "127.0.0.2";

NetAdapter adapter(const char* ip, bool metered = false) {
  return NetAdapter{std::string("lo-") + ip, *IpAddress::parse(ip), metered};
}

// The size is compared first, then the content. *mismatch is read only while a failure message is
// being built, which happens only when the optional holds an offset.
void expect_pattern_file(const DownloadJob& j, std::uint64_t size) {
  EXPECT_EQ(std::filesystem::file_size(j.save_path), size);
  auto mismatch = first_pattern_mismatch(j.save_path, size);
  EXPECT_FALSE(mismatch.has_value()) << "file differs from the pattern at " << *mismatch;
}

// Adds up what the links report. Comparing this sum with the file size shows whether a byte was
// lost or counted twice when pieces moved between links.
std::uint64_t link_sum(const DownloadJob& j) {
  std::uint64_t sum = 0;
  for (const auto& l : j.links) sum += l.bytes;
  return sum;
}

// Takes the digits between the six characters "bytes=" and the dash: "bytes=2097152-4194303" has
// its dash at 13, so seven digits are read and 2097152 comes back. A value without a number there
// makes substr or stoull throw, so callers pass real ranges.
std::uint64_t range_start(const std::string& range) { return std::stoull(range.substr(6, range.find('-') - 6)); }

}  // namespace

// The expected sizes fit a 128th of the total, held between 2 MiB and 64 MiB. 100000000 bytes
// would give pieces under 1 MiB, so 2 MiB is used: 47 full pieces cover 98566144 bytes and the
// last takes the remaining 1433856. For 268435585 bytes the 128th is 2097153 rounded down, which
// leaves one byte over and so a 129th piece.
TEST(BondPlan, PiecesAndWorkersPerLink) {
  struct PlanCase {
    std::uint64_t total;
    std::size_t count;
    std::uint64_t piece;
    std::uint64_t last;
  };
  const PlanCase plans[] = {
      {8 * kMiB, 4, 2 * kMiB, 2 * kMiB},         {100000000, 48, 2 * kMiB, 1433856},
      {1024 * kMiB, 128, 8 * kMiB, 8 * kMiB},    {268435585, 129, 2097153, 1},
      {16384 * kMiB, 256, 64 * kMiB, 64 * kMiB}, {1, 1, 1, 1},
  };
  for (const auto& c : plans) {
    SCOPED_TRACE(c.total);
    const auto pieces = plan_bond_pieces(c.total);
    ASSERT_EQ(pieces.size(), c.count);
    // Holds where the next piece must begin. Pieces therefore have to come in order, without gap
    // or overlap, and end exactly at the total.
    std::uint64_t next = 0;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      EXPECT_EQ(pieces[i].index, i);
      EXPECT_EQ(pieces[i].start, next);
      EXPECT_EQ(pieces[i].written, 0u);
      // The end offset is inclusive, hence the + 1 here and when moving on to the next start.
      const std::uint64_t size = pieces[i].end - pieces[i].start + 1;
      EXPECT_EQ(size, i + 1 == pieces.size() ? c.last : c.piece);
      next = pieces[i].end + 1;
    }
    EXPECT_EQ(next, c.total);
  }
  EXPECT_TRUE(plan_bond_pieces(0).empty());

  struct WorkerCase {
    std::uint32_t chunks;
    std::size_t adapters;
    std::size_t workers;
  };
  // The expected counts are chunks divided by adapters, rounded down and held between 2 and 8: 20
  // over 3 gives 6, 1 over 2 is raised to 2, and 32 over 2 is lowered from 16 to 8.
  for (const auto& c : {WorkerCase{8, 2, 4}, WorkerCase{8, 3, 2}, WorkerCase{32, 2, 8}, WorkerCase{1, 2, 2},
                        WorkerCase{20, 3, 6}, WorkerCase{2, 2, 2}, WorkerCase{100, 2, 8}}) {
    EXPECT_EQ(workers_per_link(c.chunks, c.adapters), c.workers) << c.chunks << " over " << c.adapters;
  }
}

TEST(BondPlan, MeteredRefreshKeepsEarlierFlags) {
  const ProbeRunner runner = [] { return std::optional<std::string>("127.0.0.2=1\n127.0.0.1=0\ndefault=0\n"); };
  // A refresh may set the metered flag but not clear it. The three adapters cover a flag set
  // beforehand, one set by the probe, and an address missing from the answer, which does not take
  // the value of the default line.
  const auto refreshed = refresh_metered_flags({adapter(kFirst, true), adapter(kSecond), adapter("10.9.9.9")}, runner);
  ASSERT_EQ(refreshed.size(), 3u);
  EXPECT_TRUE(refreshed[0].metered);  // marked by the user, the probe says no
  EXPECT_TRUE(refreshed[1].metered);
  EXPECT_FALSE(refreshed[2].metered);  // the probe does not know it
  const ProbeRunner silent = [] { return std::optional<std::string>(); };
  // A probe without an answer leaves the list as it was.
  EXPECT_EQ(refresh_metered_flags({adapter(kSecond)}, silent), std::vector<NetAdapter>{adapter(kSecond)});
}

TEST(BondDownload, SixteenMebibytesOverTwoSourcesWithNginx) {
  WENDRILL_REQUIRE_NGINX();
  constexpr std::uint64_t size = 16 * kMiB;
  TempDir www("wendrill-www");
  ASSERT_TRUE(write_pattern_file(www / "pattern.bin", size));
  auto nginx = start_nginx({.root = www.path()});
  ASSERT_TRUE(nginx);

  EngineHarness h;
  // The adapters are set before the job is created, so the download can bond from its start.
  set_bond_adapters(h.engine(), {adapter(kFirst), adapter(kSecond)});
  auto job = h.create(request_for(nginx->url("/pattern.bin")));
  auto done = h.wait_for(job.id, finished, 60s, "the bonded download to end");
  ASSERT_EQ(done.status, JobStatus::Completed) << describe(done);
  expect_pattern_file(done, size);
  // 16 MiB in pieces of 2 MiB makes eight, and the job reports pieces as its chunks.
  EXPECT_EQ(done.chunk_count, 8u);
  ASSERT_EQ(done.links.size(), 2u);
  EXPECT_EQ(done.links[0].ip, kFirst);
  EXPECT_EQ(done.links[1].ip, kSecond);
  EXPECT_EQ(link_sum(done), size);
  // Once the job has ended, the live figures (connections, activity, speed) must be back at rest,
  // while the byte counts stay.
  for (const auto& l : done.links) {
    EXPECT_GT(l.bytes, 0u) << l.ip;
    EXPECT_EQ(l.connections, 0u);
    EXPECT_FALSE(l.active);
    EXPECT_EQ(l.speed_bps, 0u);
    EXPECT_EQ(l.error, std::nullopt);
  }

  // The server may write its log after the client already has the data, so the test waits. Nine
  // entries are the eight piece requests and one more request that fetches no piece.
  ASSERT_TRUE(nginx->wait_for_log_entries(9, 5s));
  std::set<std::string> sources;
  std::set<std::uint64_t> starts;
  for (const auto& e : nginx->access_log()) {
    // The one-byte range bytes=0-0 is no piece. Counting it would blur both the sources and the
    // starts.
    if (e.request_line.rfind("GET ", 0) != 0 || e.range == "bytes=0-0") continue;
    sources.insert(e.remote_addr);
    starts.insert(range_start(e.range));
  }
  EXPECT_EQ(sources, (std::set<std::string>{kFirst, kSecond}));
  // Eight different starts mean that each 2 MiB piece was asked for on its own, from offset 0 up
  // to 14 MiB.
  EXPECT_EQ(starts.size(), 8u);
}

// Which downloads bond, by size and metered policy.
TEST(BondDownload, BondsOnlyLargeRangedFilesOverUsableLinks) {
  // links is the number of link entries expected on the finished job, with 0 for a download that
  // did not bond. chunks then counts ordinary chunks instead of bonding pieces.
  struct Case {
    const char* name;
    std::uint64_t size;
    bool second_metered;
    MeteredPolicy policy;
    std::size_t links;
    std::uint32_t chunks;
  };
  // 8 MiB is the smallest size that bonds, into four pieces of 2 MiB. One byte less falls back to
  // eight ordinary chunks. Skipping the metered adapter leaves a single link, and one link is not
  // bonded.
  const Case cases[] = {
      {"exactly 8 MiB", 8 * kMiB, false, MeteredPolicy::Cap, 2, 4},
      {"one byte short", 8 * kMiB - 1, false, MeteredPolicy::Cap, 0, 8},
      {"metered skipped", 16 * kMiB, true, MeteredPolicy::Skip, 0, 8},
      {"metered allowed", 16 * kMiB, true, MeteredPolicy::Allow, 2, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpTestServer server;
    server.on("/f.bin", pattern_handler(PatternOptions{c.size}));
    EngineHarness h;
    set_bond_adapters(h.engine(), {adapter(kFirst), adapter(kSecond, c.second_metered)});
    // The 1 MiB limit is smaller than one 2 MiB piece. If it were applied under Allow, the second
    // link could take nothing and the check of both sources would fail.
    set_metered_limits(h.engine(), c.policy, kMiB);
    auto job = h.create(request_for(server.url("/f.bin")));
    auto done = h.wait_for(job.id, finished, 30s, "the download to end");
    ASSERT_EQ(done.status, JobStatus::Completed) << describe(done);
    expect_pattern_file(done, c.size);
    EXPECT_EQ(done.chunk_count, c.chunks);
    ASSERT_EQ(done.links.size(), c.links);
    std::set<std::string> sources;
    for (const auto& r : server.requests()) {
      if (r.method == "GET" && r.header("Range") != "bytes=0-0") sources.insert(r.source_address);
    }
    // Both sources are demanded only for eight pieces. With four, the first link's four workers
    // could take them all before the second link gets one.
    if (c.links == 2) {
      EXPECT_EQ(link_sum(done), c.size);
      for (const auto& l : done.links) EXPECT_EQ(l.error, std::nullopt) << l.ip;  // no cap under allow
      // With more pieces than one link's workers, every worker takes one at once.
      if (c.chunks == 8) {
        EXPECT_EQ(sources, (std::set<std::string>{kFirst, kSecond}));
      }
    } else {
      EXPECT_EQ(sources, std::set<std::string>{kFirst});
    }
  }
}

// One source's connections drop mid-piece: its pieces go back to the queue with their
// progress and the other link finishes them from where they stopped.
TEST(BondDownload, DroppedLinkHandsItsPiecesBack) {
  constexpr std::uint64_t size = 16 * kMiB;
  const PatternOptions pattern{size};
  HttpTestServer server;
  server.on("/f.bin", [pattern](const RecordedRequest& r) {
    Reply reply = pattern_reply(pattern, r);
    // 300 KiB is well short of a 2 MiB piece, so a dropped connection leaves a partly fetched
    // piece to hand back. Requests from the first address get full replies.
    if (r.source_address == kSecond && r.header("Range") != "bytes=0-0") reply.drop_after = 300 * 1024;
    return reply;
  });
  // Capturing starts before the engine exists, so no hand-back message can be missed in the count
  // below.
  LogCapture log("wendrill_core::engine");
  EngineHarness h;
  set_bond_adapters(h.engine(), {adapter(kFirst), adapter(kSecond)});
  auto job = h.create(request_for(server.url("/f.bin")));
  auto done = h.wait_for(job.id, finished, 60s, "the download to end");
  ASSERT_EQ(done.status, JobStatus::Completed) << describe(done);
  expect_pattern_file(done, size);
  ASSERT_EQ(done.links.size(), 2u);
  EXPECT_EQ(done.links[0].error, std::nullopt);
  EXPECT_TRUE(done.links[1].error.has_value());
  EXPECT_EQ(done.links[1].connections, 0u);
  // Had the first link fetched a handed-back piece again from its start, with the earlier bytes
  // still counted for the second, the sum would exceed the file size.
  EXPECT_EQ(link_sum(done), size);
  // More than four messages would mean that a worker took another piece after its link had failed.
  EXPECT_EQ(log.count("link failed, handing chunk back"), 4u);  // each of its 4 workers once

  // Handed-back pieces resume past their start over the first link.
  std::size_t resumed = 0;
  for (const auto& r : server.requests()) {
    auto range = r.header("Range");
    if (r.method != "GET" || !range || *range == "bytes=0-0" || r.source_address != kFirst) continue;
    // Fresh pieces start at multiples of 2 MiB. A start such as 2404352, which is 2 MiB plus 300
    // KiB, can only be a piece continued partway.
    if (range_start(*range) % (2 * kMiB) != 0) ++resumed;
  }
  EXPECT_GE(resumed, 1u);
}

// A metered link under the policy `cap` takes pieces only while they fit its cap.
TEST(BondDownload, MeteredLinkStopsAtItsCap) {
  constexpr std::uint64_t size = 16 * kMiB;
  PatternOptions pattern{size};
  pattern.throttle_bps = 16 * kMiB;  // pieces last long enough for every worker to start
  HttpTestServer server;
  server.on("/f.bin", pattern_handler(pattern));
  EngineHarness h;
  set_bond_adapters(h.engine(), {adapter(kFirst), adapter(kSecond, true)});
  // Two pieces of 2 MiB fit into 5 MiB, while a third would bring the link to 6 MiB. The second
  // link must therefore stop and leave the rest to the first.
  set_metered_limits(h.engine(), MeteredPolicy::Cap, 5 * kMiB);
  auto job = h.create(request_for(server.url("/f.bin")));
  auto done = h.wait_for(job.id, finished, 60s, "the download to end");
  ASSERT_EQ(done.status, JobStatus::Completed) << describe(done);
  expect_pattern_file(done, size);
  ASSERT_EQ(done.links.size(), 2u);
  // The link reports the reached cap in its error field, yet the job still completes. The message
  // writes the 5 MiB limit as "5 MB".
  EXPECT_EQ(done.links[1].error, "data cap reached (5 MB)");
  EXPECT_GT(done.links[1].bytes, 0u);
  EXPECT_LE(done.links[1].bytes, 5 * kMiB);
  EXPECT_EQ(done.links[0].error, std::nullopt);
  EXPECT_EQ(link_sum(done), size);
}

// A link the server refuses ends the download as an expired link once every worker has
// ended, though the other link fetched everything.
TEST(BondDownload, RefusedLinkExpiresTheDownload) {
  constexpr std::uint64_t size = 16 * kMiB;
  const PatternOptions pattern{size};
  HttpTestServer server;
  server.on("/f.bin", [pattern](const RecordedRequest& r) {
    // Each request from the second address gets 410 and no data, so all eight pieces have to
    // arrive over the first link.
    if (r.source_address == kSecond) return Reply{410};
    return pattern_reply(pattern, r);
  });
  EngineHarness h;
  set_bond_adapters(h.engine(), {adapter(kFirst), adapter(kSecond)});
  auto job = h.create(request_for(server.url("/f.bin")));
  auto done = h.wait_for(job.id, finished, 30s, "the download to end");
  EXPECT_EQ(done.status, JobStatus::Paused) << describe(done);
  EXPECT_TRUE(done.link_expired);
  // The full byte count beside a paused status shows that the refusal outweighs complete data.
  EXPECT_EQ(done.downloaded_bytes, size);
  ASSERT_EQ(done.links.size(), 2u);
  EXPECT_EQ(done.links[1].error, std::nullopt);  // a refusal is not a link failure
}

// Paused workers hold no new piece; resumed, the download completes intact.
TEST(BondDownload, PauseAndResumeWhileBonded) {
  constexpr std::uint64_t size = 16 * kMiB;
  PatternOptions pattern{size};
  // The slow rate keeps the download running long enough to be paused partway.
  pattern.throttle_bps = 1 * kMiB;
  HttpTestServer server;
  server.on("/f.bin", pattern_handler(pattern));
  EngineHarness h;
  set_bond_adapters(h.engine(), {adapter(kFirst), adapter(kSecond)});
  auto job = h.create(request_for(server.url("/f.bin")));
  h.wait_for(
      job.id, [](const DownloadJob& j) { return j.downloaded_bytes > kMiB; }, 30s, "first bytes");
  ASSERT_TRUE(pause_job(h.engine(), job.id));
  h.wait_for_status(job.id, JobStatus::Paused);
  std::this_thread::sleep_for(400ms);  // pieces under way settle
  // Data already on its way may still be counted just after the pause, so the reference value is
  // read once that has had time to settle.
  const auto held = h.job(job.id).downloaded_bytes;
  std::this_thread::sleep_for(600ms);
  const auto paused = h.job(job.id);
  // Both counts are unsigned. If the later one were smaller, the difference would wrap to a huge
  // number and fail the check as well.
  EXPECT_LE(paused.downloaded_bytes - held, 2 * kMiB);
  ASSERT_EQ(paused.links.size(), 2u);
  // Pausing keeps the workers: the four on each link still count as connections.
  EXPECT_EQ(paused.links[0].connections + paused.links[1].connections, 8u);

  ASSERT_TRUE(resume_job(h.engine(), job.id));
  auto done = h.wait_for(job.id, finished, 60s, "the download to end");
  ASSERT_EQ(done.status, JobStatus::Completed) << describe(done);
  expect_pattern_file(done, size);
  // The sum must still match after the pause, so resuming neither repeats bytes nor drops them
  // from a link's count.
  EXPECT_EQ(link_sum(done), size);
}

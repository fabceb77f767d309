// Whole downloads through the engine against nginx and the programmable server.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "base/log.h"
#include "transfer/chunk_plan.h"
#include "engine/engine_settings.h"
#include "engine/link_probe.h"
#include "job/job_ops.h"
#include "job/job_task.h"
#include "support/byte_pattern.h"
#include "support/engine_harness.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/http_test_server.h"
#include "support/nginx_fixture.h"
#include "support/silent_server.h"
#include "support/tcp_sockets.h"

using namespace wendrill_core;
using namespace wendrill_test;
using namespace std::chrono_literals;

namespace {

void expect_pattern_file(const DownloadJob& j, std::uint64_t size) {
  auto mismatch = first_pattern_mismatch(j.save_path, size);
  EXPECT_FALSE(mismatch.has_value()) << "file differs from the pattern at " << *mismatch;
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_range(const std::string& v) {
  if (v.rfind("bytes=", 0) != 0) return std::nullopt;
  auto dash = v.find('-');
  if (dash == std::string::npos) return std::nullopt;
  return std::make_pair(std::stoull(v.substr(6, dash - 6)), std::stoull(v.substr(dash + 1)));
}

// ---- nginx ----------------------------------------------------------------------

struct NginxCase {
  std::uint64_t size;
  std::uint32_t chunks;
};

class EngineNginx : public ::testing::TestWithParam<NginxCase> {};

TEST_P(EngineNginx, RangesArriveIntactAndExactlyAsPlanned) {
  WENDRILL_REQUIRE_NGINX();
  const auto [size, chunks] = GetParam();
  TempDir www("wendrill-www");
  ASSERT_TRUE(write_pattern_file(www / "pattern.bin", size));
  auto nginx = start_nginx({.root = www.path()});
  ASSERT_TRUE(nginx);

  EngineHarness h;
  auto events = subscribe(h.engine());
  auto job = h.create(request_for(nginx->url("/pattern.bin"), chunks));
  auto done = h.wait_for(job.id, finished, 30s, "the download to end");
  ASSERT_EQ(done.status, JobStatus::Completed) << describe(done);
  EXPECT_EQ(done.downloaded_bytes, size);
  EXPECT_EQ(done.total_bytes, size);
  EXPECT_TRUE(done.supports_range);
  EXPECT_TRUE(done.completed_at.has_value());
  EXPECT_EQ(done.eta_secs, 0u);
  EXPECT_EQ(std::filesystem::file_size(done.save_path), size);
  EXPECT_EQ(sha256_file_hex(done.save_path), sha256_file_hex(www / "pattern.bin"));

  const auto plan = plan_chunks(size, chunks, true);
  ASSERT_EQ(done.chunks.size(), plan.size());
  std::multiset<std::pair<std::uint64_t, std::uint64_t>> planned, fetched;
  for (const auto& c : plan) planned.insert({c.start, c.end});
  ASSERT_TRUE(nginx->wait_for_log_entries(plan.size() + 1, 5s));
  for (const auto& e : nginx->access_log()) {
    if (e.request_line.rfind("GET ", 0) != 0) continue;
    auto r = parse_range(e.range);
    ASSERT_TRUE(r) << "a GET without a range: " << e.range;
    fetched.insert(*r);
  }
  EXPECT_EQ(fetched, planned);

  // The last change a listener hears of is the completed record's, and the revisions of
  // the job's changes come in the order they were made.
  std::optional<JobChanged> last;
  while (auto ev = events.try_recv()) {
    if (!ev->is_value()) continue;
    if (last) {
      EXPECT_GT(ev->value->revision, last->revision);
    }
    last = ev->value;
  }
  ASSERT_TRUE(last);
  EXPECT_EQ(last->id, job.id);
  const auto revised = get_revised_job(h.engine(), job.id);
  ASSERT_TRUE(revised);
  EXPECT_EQ(last->revision, revised->revision);
  EXPECT_EQ(revised->job.status, JobStatus::Completed);
}

INSTANTIATE_TEST_SUITE_P(Sizes, EngineNginx, ::testing::Values(NginxCase{1000003, 8}, NginxCase{9000003, 32}),
                         [](const ::testing::TestParamInfo<NginxCase>& info) {
                           return std::to_string(info.param.size) + "_bytes_" + std::to_string(info.param.chunks) +
                                  "_requested";
                         });

// The rate a byte count grows at between the first change seen and the last one within
// the window: both ends are moments a count was published, so the job's update tick does
// not skew the figure as fixed sampling times would. A change is seen some time after it
// was published, later still when the test's thread waits for a core; so each end is known
// to lie between two readings of the clock, and the rate between `low` (the longest the
// span may have been) and `high` (the shortest). A limit holds when even `low` exceeds it
// by no more than the margin; a download keeps up when even `high` reaches its share. A
// busy machine widens the bracket instead of failing the check.
struct ObservedRate {
  double low = 0, high = 0;
};

ObservedRate observed_rate(const std::function<std::uint64_t()>& bytes, std::chrono::milliseconds window) {
  using Clock = std::chrono::steady_clock;
  // A change read at `by` was published after the reading before it began (`after`).
  struct Seen {
    Clock::time_point after, by;
    std::uint64_t bytes;
  };
  const auto until = Clock::now() + window;
  Clock::time_point before_read = Clock::now();
  std::uint64_t last = bytes();
  std::optional<Seen> first, latest;
  while (Clock::now() < until) {
    std::this_thread::sleep_for(5ms);
    const Clock::time_point started = Clock::now();
    const std::uint64_t now = bytes();
    const Clock::time_point read = Clock::now();
    if (now != last) {
      latest = Seen{before_read, read, now};
      if (!first) first = latest;
      last = now;
    }
    before_read = started;
  }
  if (!first || latest->bytes == first->bytes) return {};
  const auto grown = static_cast<double>(latest->bytes - first->bytes);
  const double longest = std::chrono::duration<double>(latest->by - first->after).count();
  const double shortest = std::chrono::duration<double>(latest->after - first->by).count();
  return {grown / longest, shortest > 0 ? grown / shortest : grown / longest};
}

// Waits until `bytes` has changed twice: what was granted before the moment this is called
// has been published, and later changes come from grants made since.
void two_changes(const std::function<std::uint64_t()>& bytes) {
  std::uint64_t last = bytes();
  int changes = 0;
  ASSERT_TRUE(eventually(
      [&] {
        const std::uint64_t now = bytes();
        if (now != last) ++changes;
        last = now;
        return changes >= 2;
      },
      10s))
      << "the download stands still";
}

TEST(EngineSpeed, JobLimitHoldsOverSeconds) {
  WENDRILL_REQUIRE_NGINX();
  TempDir www("wendrill-www");
  ASSERT_TRUE(write_pattern_file(www / "big.bin", 32 << 20));
  auto nginx = start_nginx({.root = www.path()});
  ASSERT_TRUE(nginx);

  EngineHarness h;
  auto req = request_for(nginx->url("/big.bin"), 8);
  req.speed_limit_bps = 1000000;
  auto job = h.create(req);
  h.wait_for(
      job.id, [](const DownloadJob& j) { return j.downloaded_bytes > 0; }, 10s, "first bytes");
  const auto bytes = [&] { return h.job(job.id).downloaded_bytes; };
  two_changes(bytes);  // past the ranges' start
  const ObservedRate rate = observed_rate(bytes, 4s);
  EXPECT_GT(rate.high, 850000.0);
  EXPECT_LT(rate.low, 1150000.0);
}

TEST(EngineSpeed, GlobalLimitSpansJobs) {
  WENDRILL_REQUIRE_NGINX();
  TempDir www("wendrill-www");
  ASSERT_TRUE(write_pattern_file(www / "a.bin", 16 << 20));
  ASSERT_TRUE(write_pattern_file(www / "b.bin", 16 << 20));
  auto nginx = start_nginx({.root = www.path()});
  ASSERT_TRUE(nginx);

  EngineHarness h;
  set_global_speed_limit(h.engine(), 1000000);
  auto a = h.create(request_for(nginx->url("/a.bin"), 4));
  auto b = h.create(request_for(nginx->url("/b.bin"), 4));
  auto both = [&] { return h.job(a.id).downloaded_bytes + h.job(b.id).downloaded_bytes; };
  h.wait_for(
      b.id, [](const DownloadJob& j) { return j.downloaded_bytes > 0; }, 10s, "first bytes");
  two_changes(both);
  const ObservedRate rate = observed_rate(both, 4s);
  EXPECT_GT(rate.high, 850000.0);
  EXPECT_LT(rate.low, 1150000.0);
  EXPECT_GT(h.job(a.id).downloaded_bytes, 0u);
}

// A limit set while the ranges run unlimited holds from then on.
TEST(EngineSpeed, ALimitSetWhileRangesRunUnlimitedHolds) {
  HttpTestServer server;
  server.on("/f.bin", pattern_handler(PatternOptions{.size = 64 << 20, .throttle_bps = 4 << 20}));
  EngineHarness h;
  auto job = h.create(request_for(server.url("/f.bin"), 4));
  h.wait_for(
      job.id, [](const DownloadJob& j) { return j.downloaded_bytes > (1 << 20); }, 10s, "the first MiB");
  ASSERT_TRUE(set_job_speed_limit(h.engine(), job.id, 1000000));
  const auto bytes = [&] { return h.job(job.id).downloaded_bytes; };
  two_changes(bytes);  // the bytes granted before the limit are counted
  const ObservedRate rate = observed_rate(bytes, 3s);
  EXPECT_GT(rate.high, 500000.0);
  EXPECT_LT(rate.low, 1150000.0) << "unlimited, the four ranges bring about 16 MiB/s";
  ASSERT_TRUE(cancel_job(h.engine(), job.id));
}

// ---- faults -------------------------------------------------------------------------

constexpr std::uint64_t kFaultSize = 1 << 20;  // 4 ranges of 256 KiB

// Counts requests per Range value, so a handler can misbehave on the first ones only.
class RequestCounter {
 public:
  int next(const RecordedRequest& r) {
    std::lock_guard lock(mu_);
    return ++counts_[r.method + " " + r.header("Range").value_or("-")];
  }
  // Requests for ranges that end at the same byte (a range and its resumptions).
  int next_for_end(const RecordedRequest& r) {
    auto range = r.header("Range").value_or("-");
    std::lock_guard lock(mu_);
    return ++counts_[r.method + " ends " + range.substr(range.find('-') + 1)];
  }
  // Whether `r` is one of the first `n` GETs of `range`.
  bool among_first_gets(const RecordedRequest& r, const std::string& range, int n) {
    return r.method == "GET" && r.header("Range") == range && next(r) <= n;
  }

 private:
  std::mutex mu_;
  std::map<std::string, int> counts_;
};

struct FaultRun {
  std::optional<std::uint32_t> chunks = 4;
  std::chrono::milliseconds stall = 20s;
  std::chrono::seconds limit = 20s;
};

// A fault server at /f.bin, the engine's log, and one download to its end.
class EngineFaults : public ::testing::Test {
 protected:
  // Serves /f.bin through `handler` and downloads it.
  DownloadJob download(Handler handler, FaultRun run = {}) {
    server.on("/f.bin", std::move(handler));
    return download_from(server.url("/f.bin"), run);
  }
  // Downloads `url` and gives the job once it has come to an end.
  DownloadJob download_from(const std::string& url, FaultRun run = {}) {
    harness.emplace(4, 8, run.stall);
    return harness->wait_for(harness->create(request_for(url, run.chunks)).id, finished, run.limit, "the end");
  }

  // Handlers use the counter on the server's thread: the server goes before it.
  RequestCounter counter;
  LogCapture log{"wendrill_core::engine"};
  HttpTestServer server;
  std::optional<EngineHarness> harness;
};

TEST_F(EngineFaults, DroppedRangeResumesAtFirstMissingByte) {
  PatternOptions o{.size = kFaultSize};
  auto done = download([this, o](const RecordedRequest& r) {
    Reply reply = pattern_reply(o, r);
    if (counter.among_first_gets(r, "bytes=0-262143", 1)) reply.drop_after = 100000;
    return reply;
  });
  ASSERT_EQ(done.status, JobStatus::Completed) << describe(done);
  expect_pattern_file(done, kFaultSize);
  std::vector<std::string> first_range;
  for (const auto& r : server.requests()) {
    auto range = r.header("Range").value_or("-");
    if (r.method == "GET" && range.rfind("bytes=0-", 0) == 0 && range != "bytes=0-0") first_range.push_back(range);
    if (r.method == "GET" && range.rfind("bytes=100000-", 0) == 0) first_range.push_back(range);
  }
  EXPECT_EQ(first_range, (std::vector<std::string>{"bytes=0-262143", "bytes=100000-262143"}));
}

// With no other range served, a 503 is a failed attempt, retried after a growing pause.
TEST_F(EngineFaults, ServiceUnavailableThriceThenSuccess) {
  PatternOptions o{.size = kFaultSize};
  auto refused = std::make_shared<std::atomic<int>>(0);
  const auto t0 = std::chrono::steady_clock::now();
  auto done = download(
      [o, refused](const RecordedRequest& r) {
        if (r.method == "GET" && refused->fetch_add(1) < 3) return Reply{.status = 503};
        return pattern_reply(o, r);
      },
      {.chunks = 1});
  ASSERT_EQ(done.status, JobStatus::Completed) << describe(done);
  expect_pattern_file(done, kFaultSize);
  // Back-off of 400, 800 and 1200 ms.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 2400ms);
  EXPECT_EQ(log.count("chunk retry"), 3u);
  EXPECT_EQ(log.count("503 Service Unavailable"), 3u);
}

TEST_F(EngineFaults, ServiceUnavailableAlwaysFailsAfterNineAttempts) {
  PatternOptions o{.size = kFaultSize};
  auto done = download(
      [o](const RecordedRequest& r) {
        if (r.method == "GET" && r.header("Range") != "bytes=0-0") return Reply{.status = 503};
        return pattern_reply(o, r);
      },
      {.chunks = 1, .limit = 30s});
  ASSERT_EQ(done.status, JobStatus::Failed) << describe(done);
  EXPECT_EQ(done.error, "chunk 0 failed: 503 Service Unavailable");
  std::size_t gets = 0;
  for (const auto& r : server.requests()) gets += r.method == "GET";
  EXPECT_EQ(gets, 9u);
}

TEST_F(EngineFaults, NotFoundFailsANewJob) {
  auto done = download(status_handler(404), {.chunks = std::nullopt, .limit = 10s});
  EXPECT_EQ(done.status, JobStatus::Failed);
  EXPECT_EQ(done.error, "the download link was refused (HTTP 404)");
  EXPECT_FALSE(done.link_expired);
}

// The link is refused once bytes are kept, and then served again: a resume on the same
// link that gets through drops the flag as the run starts, like a fresh link would.
TEST_F(EngineFaults, ForbiddenAfterBytesWaitsForAFreshLink) {
  auto refusing = std::make_shared<std::atomic<bool>>(true);
  PatternOptions o{.size = kFaultSize};
  auto done = download([this, refusing, o](const RecordedRequest& r) {
    if (!*refusing || r.method != "GET" || r.header("Range") == "bytes=0-0") return pattern_reply(o, r);
    if (counter.next_for_end(r) == 1) {
      Reply reply = pattern_reply(o, r);
      reply.drop_after = 50000;
      return reply;
    }
    return Reply{.status = 403};
  });
  EXPECT_EQ(done.status, JobStatus::Paused) << describe(done);
  EXPECT_TRUE(done.link_expired);
  EXPECT_EQ(done.error, "The download link expired. Waiting for a fresh link to continue.");
  EXPECT_GT(done.downloaded_bytes, 0u);
  EXPECT_EQ(done.speed_bps, 0u);

  refusing->store(false);
  ASSERT_TRUE(resume_job(harness->engine(), done.id));
  auto again = harness->wait_for_status(done.id, JobStatus::Completed);
  EXPECT_FALSE(again.link_expired) << describe(again);
  EXPECT_FALSE(again.error.has_value()) << describe(again);
  expect_pattern_file(again, kFaultSize);
}

TEST_F(EngineFaults, IgnoredRangesAndOverrunsNeverCorrupt) {
  PatternOptions plain{.size = kFaultSize};
  PatternOptions overrun{.size = kFaultSize, .overrun = 70000};
  PatternOptions whole{.size = kFaultSize, .ranges = false};
  auto done = download([=, this](const RecordedRequest& r) {
    if (r.method != "GET" || r.header("Range") == "bytes=0-0") return pattern_reply(plain, r);
    // Every range first gets the whole file with 200, then its range with extra bytes.
    return counter.next(r) == 1 ? pattern_reply(whole, r) : pattern_reply(overrun, r);
  });
  ASSERT_EQ(done.status, JobStatus::Completed) << describe(done);
  expect_pattern_file(done, kFaultSize);
}

// A range whose first answer stops: mid-body, or before its head (the wait for the head is
// under the stall timer too). The attempt fails as a stall and the retry asks again.
struct StallCase {
  const char* name;
  const char* range;      // the range whose first answer stalls
  void (*stall)(Reply&);  // how it stalls
};

class EngineStall : public EngineFaults, public ::testing::WithParamInterface<StallCase> {};

TEST_P(EngineStall, IsRetried) {
  const StallCase& c = GetParam();
  PatternOptions o{.size = kFaultSize};
  auto done = download(
      [this, o, c](const RecordedRequest& r) {
        Reply reply = pattern_reply(o, r);
        if (counter.among_first_gets(r, c.range, 1)) c.stall(reply);
        return reply;
      },
      {.stall = 500ms});
  ASSERT_EQ(done.status, JobStatus::Completed) << describe(done);
  expect_pattern_file(done, kFaultSize);
  EXPECT_EQ(log.count("transfer stalled"), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EngineStall,
    ::testing::Values(StallCase{"MidBody", "bytes=524288-786431",
                                [](Reply& r) { r.stall = Stall{.after_bytes = 30000, .duration = 1500ms}; }},
                      StallCase{"SilentHead", "bytes=262144-524287", [](Reply& r) { r.delay = 1h; }}),
    [](const auto& info) { return std::string(info.param.name); });

// A server that takes the probe's requests and never answers fails the job once each has
// waited the stall time, and its connections are closed.
TEST_F(EngineFaults, ASilentServerFailsTheProbeAfterTheStallTime) {
  SilentServer silent;
  auto failed = download_from(silent.url("/f.bin"), {.stall = 300ms});
  EXPECT_EQ(failed.status, JobStatus::Failed) << describe(failed);
  EXPECT_EQ(failed.error.value_or(""), "http error: probe timed out");
  EXPECT_EQ(silent.accepted(), 2u);  // HEAD, then the one-byte GET
  EXPECT_TRUE(eventually([&] { return silent.open() == 0; }, 10s)) << silent.open() << " still open";
}

// A server that takes HEAD and never answers it costs the HEAD's own short limit, not the
// stall time: the one-byte GET follows, and the download runs as for a refused HEAD.
TEST_F(EngineFaults, AnUnansweredHeadGivesWayToTheGetProbe) {
  PatternOptions o{.size = kFaultSize};
  struct FirstGet {
    std::mutex mu;
    std::optional<std::chrono::steady_clock::time_point> at;
  };
  auto seen = std::make_shared<FirstGet>();
  const auto t0 = std::chrono::steady_clock::now();
  constexpr std::chrono::seconds kStall = 20s;
  auto done = download(
      [seen, o](const RecordedRequest& r) {
        Reply reply = pattern_reply(o, r);
        if (r.method == "HEAD") {
          reply.delay = 1h;
        } else {
          std::lock_guard lock(seen->mu);
          if (!seen->at) seen->at = std::chrono::steady_clock::now();
        }
        return reply;
      },
      {.stall = kStall, .limit = 2 * kStall});
  ASSERT_EQ(done.status, JobStatus::Completed) << describe(done);
  expect_pattern_file(done, kFaultSize);
  std::size_t heads = 0;
  for (const auto& r : server.requests()) heads += r.method == "HEAD";
  EXPECT_EQ(heads, 1u);
  std::lock_guard lock(seen->mu);
  ASSERT_TRUE(seen->at.has_value());
  // Halfway between the HEAD's limit and the stall time: a busy machine stays below it, a
  // probe that waited the stall time does not.
  EXPECT_LT(*seen->at - t0, kHeadAnswerLimit + (kStall - kHeadAnswerLimit) / 2);
}

// A range goes on only from a 206 that starts where it was asked and names the file's
// size as its total; a 200 is the file from its first byte. Each answer below comes once,
// for the second range, carrying bytes that would corrupt the file if written where the
// range was asked; the file must still end as the server has it.
TEST_F(EngineFaults, ARangeGoesOnOnlyFromAnAnswerThatFitsIt) {
  constexpr std::uint64_t kRangeStart = 262144, kRangeLength = 262144;
  const std::string asked = "bytes=262144-524287";
  const std::string elsewhere = "bytes 0-262143/" + std::to_string(kFaultSize);
  const std::string here = "bytes 262144-524287/";
  struct AnswerCase {
    const char* name;
    Reply reply;
  };
  const std::vector<AnswerCase> cases = {
      {"a 206 starting elsewhere than asked",
       Reply{.status = 206, .headers = {{"Content-Range", elsewhere}}, .pattern_length = kRangeLength}},
      {"a 206 naming an unknown total, with another file's bytes",
       Reply{.status = 206,
             .headers = {{"Content-Range", here + "*"}},
             .body = inverted_pattern_bytes(kRangeStart, kRangeLength)}},
      {"a 206 naming another total, with another file's bytes",
       Reply{.status = 206,
             .headers = {{"Content-Range", here + std::to_string(2 * kFaultSize)}},
             .body = inverted_pattern_bytes(kRangeStart, kRangeLength)}},
      {"a 200 with the whole file", Reply{.status = 200, .pattern_length = kFaultSize}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto once = std::make_shared<RequestCounter>();
    PatternOptions o{.size = kFaultSize};
    auto done = download([once, o, asked, fault = c.reply](const RecordedRequest& r) {
      if (once->among_first_gets(r, asked, 1)) return fault;
      return pattern_reply(o, r);
    });
    ASSERT_EQ(done.status, JobStatus::Completed) << describe(done);
    expect_pattern_file(done, kFaultSize);
  }
}

TEST_F(EngineFaults, NoRangesAndADropNeverCompletesShort) {
  PatternOptions o{.size = kFaultSize, .ranges = false};
  auto done = download([this, o](const RecordedRequest& r) {
    Reply reply = pattern_reply(o, r);
    if (r.method == "GET" && counter.next(r) == 1) reply.drop_after = 300000;
    return reply;
  });
  EXPECT_FALSE(done.supports_range);
  if (done.status == JobStatus::Completed) {
    expect_pattern_file(done, kFaultSize);
  } else {
    EXPECT_EQ(done.status, JobStatus::Failed) << describe(done);
  }
}

TEST_F(EngineFaults, UnknownSizeEndsWithTheBody) {
  auto done = download(
      [](const RecordedRequest& r) {
        Reply reply;
        if (r.method == "HEAD") return Reply{.status = 405};
        if (r.header("Range") == "bytes=0-0") {
          // One byte of a resource whose size the server does not know: not a size of 1.
          reply.status = 206;
          reply.header("Content-Range", "bytes 0-0/*");
          reply.pattern_length = 1;
          return reply;
        }
        reply.pattern_length = 300000;
        reply.omit_content_length = true;
        reply.close = true;
        return reply;
      },
      {.chunks = std::nullopt});
  ASSERT_EQ(done.status, JobStatus::Completed) << describe(done);
  EXPECT_FALSE(done.total_bytes.has_value());
  EXPECT_EQ(done.downloaded_bytes, 300000u);
  ASSERT_EQ(done.chunks.size(), 1u);
  EXPECT_EQ(done.chunks[0].end, 299999u);
  expect_pattern_file(done, 300000);
}

// A link that breaks off every transfer but delivers each time: the retries start again
// after every attempt that wrote bytes, so the ranges never run out of them.
TEST_F(EngineFaults, ARangeThatKeepsDeliveringNeverRunsOutOfRetries) {
  const std::uint64_t size = 3 << 20;  // 2 ranges of 1.5 MiB, each 12 transfers of 128 KiB
  auto done =
      download(pattern_handler(PatternOptions{.size = size, .drop_after = 128 << 10}), {.chunks = 2, .limit = 60s});
  ASSERT_EQ(done.status, JobStatus::Completed) << describe(done);
  expect_pattern_file(done, size);
  EXPECT_GT(log.count("chunk retry"), 2u * 8u);
}

// ---- ranged requests answered with the whole body ------------------------------------

struct WholeBodyCase {
  const char* name;
  std::uint32_t chunks;
  std::optional<std::string> only_range;          // none: every ranged GET gets the whole body
  std::optional<std::uint64_t> first_drop_after;  // the first whole body breaks off here
};

class EngineWholeBody : public ::testing::TestWithParam<WholeBodyCase> {};

TEST_P(EngineWholeBody, TheJobGoesOnAsOneRangeFromTheFirstByte) {
  const WholeBodyCase& c = GetParam();
  HttpTestServer server;
  PatternOptions ranged{.size = kFaultSize};
  PatternOptions whole{.size = kFaultSize, .ranges = false};
  auto whole_bodies = std::make_shared<std::atomic<int>>(0);
  server.on("/f.bin", [=](const RecordedRequest& r) {
    const auto range = r.header("Range");
    if (r.method != "GET" || range == "bytes=0-0") return pattern_reply(ranged, r);
    if (c.only_range && range != c.only_range) return pattern_reply(ranged, r);
    Reply reply = pattern_reply(whole, r);
    if (reply.status == 200 && whole_bodies->fetch_add(1) == 0 && c.first_drop_after)
      reply.drop_after = *c.first_drop_after;
    return reply;
  });
  LogCapture log("wendrill_core::engine");
  EngineHarness h;
  auto done = h.wait_for(h.create(request_for(server.url("/f.bin"), c.chunks)).id, finished, 20s, "the end");
  ASSERT_EQ(done.status, JobStatus::Completed) << describe(done);
  expect_pattern_file(done, kFaultSize);
  ASSERT_EQ(done.chunks.size(), 1u);
  EXPECT_EQ(done.chunk_count, 1u);
  EXPECT_EQ(done.chunks[0].start, 0u);
  EXPECT_EQ(done.chunks[0].end, kFaultSize - 1);
  EXPECT_EQ(done.chunks[0].written, kFaultSize);
  EXPECT_EQ(done.downloaded_bytes, kFaultSize);
  EXPECT_EQ(log.count("ignored the range request"), 0u);
  EXPECT_EQ(log.count("chunk retry"), c.first_drop_after ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, EngineWholeBody,
                         ::testing::Values(WholeBodyCase{"EveryRange", 4, std::nullopt, std::nullopt},
                                           WholeBodyCase{"TheLastRange", 4, "bytes=786432-1048575", std::nullopt},
                                           WholeBodyCase{"TheFirstRangeAndTheBodyBreaksOff", 4, "bytes=0-262143",
                                                         300000},
                                           WholeBodyCase{"ASingleRangeJob", 1, std::nullopt, std::nullopt}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- pause, resume, cancel ---------------------------------------------------------------

// A 4 MiB file in four ranges served at 1 MiB/s, downloaded until its first 200 KB.
constexpr std::uint64_t kSlowSize = 4 << 20;
DownloadJob start_four_slow_ranges(HttpTestServer& server, EngineHarness& h) {
  server.on("/f.bin", pattern_handler(PatternOptions{.size = kSlowSize, .throttle_bps = 1 << 20}));
  auto job = h.create(request_for(server.url("/f.bin"), 4));
  h.wait_for(
      job.id, [](const DownloadJob& j) { return j.downloaded_bytes > 200000; }, 10s, "some bytes");
  return job;
}

// Waits until `parked` waits sit on the job's pause flag (the monitor and the paused
// transfers): the pause has reached every part of the run.
bool pause_parked(EngineHarness& h, const Uuid& id, std::size_t parked) {
  auto entry = find_job_entry(h.engine(), id);
  if (!entry) return false;
  const WatchSender<bool> pause = (*entry)->pause;
  return eventually([&] { return pause.waiting() >= parked; }, 10s);
}

TEST(EnginePause, HoldsTheConnectionAndResumesIntact) {
  HttpTestServer server;
  const std::uint64_t size = kSlowSize;
  EngineHarness h;
  auto job = start_four_slow_ranges(server, h);
  ASSERT_TRUE(pause_job(h.engine(), job.id));
  ASSERT_TRUE(pause_parked(h, job.id, 5)) << "the monitor and four transfers";
  // The blocks in hand when the pause came land before the transfers park; the monitor's
  // next tick after that shows them. From then on nothing may move.
  const std::uint64_t parked_at = get_revised_job(h.engine(), job.id)->revision;
  ASSERT_TRUE(eventually([&] { return get_revised_job(h.engine(), job.id)->revision > parked_at; }, 10s));
  const auto before = sha256_file_hex(h.job(job.id).save_path);
  const auto bytes_before = h.job(job.id).downloaded_bytes;
  const auto requests_before = server.request_count();
  // Nothing moves while paused, though the server has more to send.
  EXPECT_TRUE(holds_throughout(
      [&] {
        const DownloadJob paused = h.job(job.id);
        return paused.status == JobStatus::Paused && paused.downloaded_bytes == bytes_before;
      },
      2s))
      << describe(h.job(job.id));
  EXPECT_EQ(sha256_file_hex(h.job(job.id).save_path), before);

  ASSERT_TRUE(resume_job(h.engine(), job.id));
  auto done = h.wait_for(job.id, finished, 20s, "the end");
  ASSERT_EQ(done.status, JobStatus::Completed) << describe(done);
  expect_pattern_file(done, size);
  EXPECT_EQ(server.request_count(), requests_before) << "resume opened new connections";
}

TEST(EnginePause, ALimitedRangeStopsWithinTheBlockInHand) {
  HttpTestServer server;
  const std::uint64_t size = 256 << 10;  // arrives at once, written a tenth of the limit per 100 ms
  server.on("/f.bin", pattern_handler(PatternOptions{.size = size}));
  EngineHarness h;
  auto req = request_for(server.url("/f.bin"), 1);
  req.speed_limit_bps = 64 << 10;
  auto job = h.create(req);
  h.wait_for(
      job.id, [](const DownloadJob& j) { return j.downloaded_bytes > 0; }, 10s, "first slice");
  ASSERT_TRUE(pause_job(h.engine(), job.id));
  ASSERT_TRUE(pause_parked(h, job.id, 2)) << "the monitor and the transfer";
  const auto bytes_before = h.job(job.id).downloaded_bytes;
  const auto requests_before = server.request_count();
  // The limiter would grant more meanwhile.
  EXPECT_TRUE(holds_throughout([&] { return h.job(job.id).downloaded_bytes == bytes_before; }, 1500ms))
      << describe(h.job(job.id));
  EXPECT_LT(bytes_before, size);

  ASSERT_TRUE(resume_job(h.engine(), job.id));
  auto done = h.wait_for(job.id, finished, 20s, "the end");
  ASSERT_EQ(done.status, JobStatus::Completed) << describe(done);
  EXPECT_EQ(done.downloaded_bytes, size);
  expect_pattern_file(done, size);
  EXPECT_EQ(server.request_count(), requests_before);
}

TEST(EnginePause, CancelWhilePausedEndsAndFreesTheSlot) {
  HttpTestServer server;
  server.on("/a.bin", pattern_handler(PatternOptions{.size = 4 << 20, .throttle_bps = 1 << 20}));
  server.on("/b.bin", pattern_handler(PatternOptions{.size = 100000}));
  EngineHarness h(1);
  auto a = h.create(request_for(server.url("/a.bin"), 4));
  h.wait_for(
      a.id, [](const DownloadJob& j) { return j.downloaded_bytes > 0; }, 10s, "a's bytes");
  auto b = h.create(request_for(server.url("/b.bin")));
  const auto b_queued = [&] { return h.job(b.id).status == JobStatus::Queued; };
  EXPECT_TRUE(holds_throughout(b_queued, 500ms)) << "one slot must keep the second job queued";

  ASSERT_TRUE(pause_job(h.engine(), a.id));
  ASSERT_TRUE(pause_parked(h, a.id, 1)) << "the pause reached a's run";
  EXPECT_TRUE(holds_throughout(b_queued, 300ms)) << "a paused job keeps its slot";
  ASSERT_TRUE(cancel_job(h.engine(), a.id));
  // The paused transfers hear the cancel on the flag they wait on; a run that ended only
  // after the stall time (20 s) would miss this deadline.
  h.wait_for(
      b.id, [](const DownloadJob& j) { return j.status != JobStatus::Queued; }, 10s, "the freed slot");
  EXPECT_EQ(h.job(a.id).status, JobStatus::Cancelled);
  EXPECT_EQ(h.wait_for(b.id, finished, 10s, "b's end").status, JobStatus::Completed);
}

// Paused transfers wait on the job's pause flag itself, not in a sleep that looks at it
// now and then: the monitor and each of the four transfers are parked on the flag. A
// resume lets them go on; a cancel during the pause ends them, and nothing stays parked.
struct ParkedPauseCase {
  const char* name;
  bool resume;  // else cancel
  JobStatus end;
};

class EnginePauseParks : public ::testing::TestWithParam<ParkedPauseCase> {};

TEST_P(EnginePauseParks, TransfersWaitOnTheFlagAndGoOnOrEndWithIt) {
  const auto c = GetParam();
  HttpTestServer server;
  const std::uint64_t size = kSlowSize;
  EngineHarness h;
  auto job = start_four_slow_ranges(server, h);
  auto entry = find_job_entry(h.engine(), job.id);
  ASSERT_TRUE(entry);
  const WatchSender<bool> pause = (*entry)->pause;
  ASSERT_TRUE(pause_job(h.engine(), job.id));
  EXPECT_TRUE(eventually([&] { return pause.waiting() >= 5; }, 10s))
      << "parked on the pause flag: " << pause.waiting() << " (the monitor and four transfers expected)";
  const auto bytes = h.job(job.id).downloaded_bytes;
  if (c.resume) {
    ASSERT_TRUE(resume_job(h.engine(), job.id));
    h.wait_for(
        job.id, [bytes](const DownloadJob& j) { return j.downloaded_bytes > bytes; }, 10s, "bytes after the resume");
  } else {
    ASSERT_TRUE(cancel_job(h.engine(), job.id));
  }
  const auto done = h.wait_for(job.id, finished, 20s, "the end");
  ASSERT_EQ(done.status, c.end) << describe(done);
  if (c.resume) expect_pattern_file(done, size);
  EXPECT_TRUE(eventually([&] { return pause.waiting() == 0; }, 10s)) << pause.waiting() << " still parked";
}

INSTANTIATE_TEST_SUITE_P(Cases, EnginePauseParks,
                         ::testing::Values(ParkedPauseCase{"Resume", true, JobStatus::Completed},
                                           ParkedPauseCase{"Cancel", false, JobStatus::Cancelled}),
                         [](const auto& info) { return std::string(info.param.name); });

// Elapsed time (and so the average speed) counts the time a job ran, not the time it
// stood paused, whatever changed in its record meanwhile.
TEST(EnginePause, ResumeMovesTheClockOnByThePause) {
  HttpTestServer server;
  server.on("/f.bin", pattern_handler(PatternOptions{.size = 16 << 20, .throttle_bps = 1 << 20}));
  EngineHarness h;
  auto job = h.create(request_for(server.url("/f.bin"), 2));
  const auto first = h.wait_for(
                          job.id, [](const DownloadJob& j) { return j.started_at.has_value(); }, 10s, "the start")
                         .started_at;
  ASSERT_TRUE(first);
  // The clocks count whole seconds: the job runs until three have passed, then stands still
  // for two.
  ASSERT_TRUE(eventually([&] { return unix_now() >= *first + 3; }, 10s));
  ASSERT_TRUE(pause_job(h.engine(), job.id));
  const std::int64_t paused_at = unix_now();
  ASSERT_TRUE(eventually([&] { return unix_now() >= paused_at + 2; }, 10s));
  // A change while paused is no end of the pause: counted from it, the pause would be
  // less than two seconds long.
  ASSERT_TRUE(set_job_speed_limit(h.engine(), job.id, 2 << 20));
  ASSERT_TRUE(resume_job(h.engine(), job.id));
  const auto second = h.wait_for_status(job.id, JobStatus::Downloading).started_at;
  ASSERT_TRUE(first && second);
  EXPECT_GE(*second - *first, 2) << "the pause is not counted";
  const std::int64_t ran = unix_now() - *second;
  EXPECT_GE(ran, paused_at - *first - 1) << "the run before the pause still counts";
  ASSERT_TRUE(cancel_job(h.engine(), job.id));
}

TEST(EnginePause, PauseDuringTheProbeWins) {
  HttpTestServer server;
  PatternOptions o{.size = kFaultSize};
  auto counter = std::make_shared<RequestCounter>();
  // The two probes' HEADs go unanswered however long the test takes to pause; the
  // resume's is answered.
  server.on("/f.bin", [counter, o](const RecordedRequest& r) {
    Reply reply = pattern_reply(o, r);
    if (r.method == "HEAD" && counter->next(r) <= 2) reply.delay = 1h;
    return reply;
  });
  EngineHarness h;
  auto job = h.create(request_for(server.url("/f.bin"), 4));
  auto gone = h.create(request_for(server.url("/f.bin"), 4));
  ASSERT_TRUE(server.wait_for_requests(2, 5s));
  const std::size_t open = established_on_port(server.port());
  ASSERT_GE(open, 2u);
  ASSERT_TRUE(pause_job(h.engine(), job.id));
  ASSERT_TRUE(cancel_job(h.engine(), gone.id));
  // Both probes dropped, their answers unread.
  EXPECT_TRUE(eventually([&] { return established_on_port(server.port()) <= open - 2; }, 5s)) << "a probe stays";
  auto paused = h.job(job.id);
  EXPECT_EQ(paused.status, JobStatus::Paused) << describe(paused);
  // The probe was dropped with the pause, its answer unread: the resume asks again.
  EXPECT_EQ(paused.total_bytes, std::nullopt);
  EXPECT_EQ(h.job(gone.id).status, JobStatus::Cancelled);
  EXPECT_FALSE(std::filesystem::exists(h.job(gone.id).save_path));
  ASSERT_TRUE(resume_job(h.engine(), job.id));
  auto done = h.wait_for(job.id, finished, 20s, "the end");
  ASSERT_EQ(done.status, JobStatus::Completed) << describe(done);
  expect_pattern_file(done, kFaultSize);
}

// A range request still waiting for its answer's head holds nothing worth keeping: a
// pause drops it, and the resume asks again at once instead of after the stall time.
TEST(EnginePause, ARangeWaitingForItsHeadIsAskedAgainAfterTheResume) {
  HttpTestServer server;
  auto counter = std::make_shared<RequestCounter>();
  PatternOptions o{.size = kFaultSize};
  server.on("/f.bin", [counter, o](const RecordedRequest& r) {
    Reply reply = pattern_reply(o, r);
    if (r.method == "GET" && counter->next(r) == 1) reply.delay = 1h;
    return reply;
  });
  EngineHarness h;  // a stall time of 20 s
  auto job = h.create(request_for(server.url("/f.bin"), 1));
  ASSERT_TRUE(server.wait_for_requests(2, 10s));  // the probe's HEAD, the silent GET
  const std::size_t open = established_on_port(server.port());
  ASSERT_GE(open, 1u);
  ASSERT_TRUE(pause_job(h.engine(), job.id));
  EXPECT_TRUE(eventually([&] { return established_on_port(server.port()) < open; }, 5s)) << "the request stays";
  ASSERT_TRUE(resume_job(h.engine(), job.id));
  auto done = h.wait_for(job.id, finished, 10s, "the end well before the stall time");
  ASSERT_EQ(done.status, JobStatus::Completed) << describe(done);
  expect_pattern_file(done, kFaultSize);
  const auto reqs = server.requests();
  EXPECT_EQ(std::count_if(reqs.begin(), reqs.end(), [](const RecordedRequest& r) { return r.method == "GET"; }), 2)
      << "the range is asked once more after the resume";
}

// A pause and a resume that both land before the monitor looks must still leave the job
// downloading (the resume marks it queued while its task runs on).
TEST(EnginePause, QuickPauseAndResumeEndDownloading) {
  HttpTestServer server;
  const std::uint64_t size = 8 << 20;
  server.on("/f.bin", pattern_handler(PatternOptions{.size = size, .throttle_bps = 1 << 20}));
  EngineHarness h;
  auto job = h.create(request_for(server.url("/f.bin"), 4));
  h.wait_for_status(job.id, JobStatus::Downloading);
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(pause_job(h.engine(), job.id));
    ASSERT_TRUE(resume_job(h.engine(), job.id));
    h.wait_for(
        job.id, [](const DownloadJob& j) { return j.status == JobStatus::Downloading; }, 10s, "downloading again");
  }
  // Still downloading once the monitor has shown progress made after the last resume.
  const std::uint64_t before = h.job(job.id).downloaded_bytes;
  const DownloadJob ticked = h.wait_for(
      job.id, [before](const DownloadJob& j) { return j.downloaded_bytes > before; }, 10s, "progress");
  EXPECT_EQ(ticked.status, JobStatus::Downloading);
  h.wait_for(
      job.id, [](const DownloadJob& j) { return j.eta_secs.has_value(); }, 10s, "a time left");
  auto cancelled = cancel_job(h.engine(), job.id);
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(cancelled->eta_secs, std::nullopt) << "a stopped download has no time left";
}

// A file deleted, replaced or cut short while its job is paused is started again on
// resume: the job never completes into a file that is not at its path any more. A file
// put in its place is not the job's: it keeps its bytes, and the job goes on under the
// next free name.
struct ChangedFileCase {
  const char* name;
  void (*change)(const std::filesystem::path&);
  bool other_name = false;
};

class EngineChangedFile : public ::testing::TestWithParam<ChangedFileCase> {};

TEST_P(EngineChangedFile, WhilePausedStartsTheFileAgain) {
  HttpTestServer server;
  const std::uint64_t size = 4 << 20;
  server.on("/f.bin", pattern_handler(PatternOptions{.size = size, .throttle_bps = 512 << 10}));
  EngineHarness h;
  auto job = h.create(request_for(server.url("/f.bin"), 4));
  h.wait_for(
      job.id, [](const DownloadJob& j) { return j.downloaded_bytes > 300000; }, 10s, "some bytes");
  ASSERT_TRUE(pause_job(h.engine(), job.id));
  const std::filesystem::path path = h.job(job.id).save_path;
  GetParam().change(path);
  const std::string put_there = std::filesystem::exists(path) ? read_file(path) : std::string();
  ASSERT_TRUE(resume_job(h.engine(), job.id));
  auto done = h.wait_for(job.id, finished, 30s, "the end");
  ASSERT_EQ(done.status, JobStatus::Completed) << describe(done);
  if (GetParam().other_name) {
    EXPECT_EQ(done.save_path, (path.parent_path() / "f (1).bin").string());
    EXPECT_TRUE(read_file(path) == put_there) << "the file put at the path was written";
  } else {
    EXPECT_EQ(done.save_path, path.string());
  }
  expect_pattern_file(done, size);
  // The first range was asked for from its first byte a second time.
  std::size_t from_zero = 0;
  for (const auto& r : server.requests()) {
    auto range = r.header("Range").value_or("-");
    from_zero += r.method == "GET" && range.rfind("bytes=0-", 0) == 0 && range != "bytes=0-0";
  }
  EXPECT_EQ(from_zero, 2u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EngineChangedFile,
    ::testing::Values(ChangedFileCase{"Deleted", [](const std::filesystem::path& p) { std::filesystem::remove(p); }},
                      ChangedFileCase{"ReplacedBySameSize",
                                      [](const std::filesystem::path& p) {
                                        const auto size = std::filesystem::file_size(p);
                                        const auto other = p.string() + ".other";
                                        write_file(other, std::string(size, 'x'));
                                        std::filesystem::rename(other, p);
                                      },
                                      true},
                      ChangedFileCase{"CutShort",
                                      [](const std::filesystem::path& p) { std::filesystem::resize_file(p, 1000); }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

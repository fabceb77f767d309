// Whole downloads against servers whose answers say more than the bytes: a file replaced
// on the server while its job runs, a fresh link with its own validators, a compressing
// server, a server that refuses HEAD.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <memory>

#include "engine/engine_settings.h"
#include "net/ip_address.h"
#include "net/net_adapter.h"
#include "transfer/served_file.h"
#include "http/headers.h"
#include "job/job_ops.h"
#include "job/link_refresh.h"
#include "runtime/task.h"
#include "support/byte_pattern.h"
#include "support/engine_harness.h"
#include "support/http_test_server.h"
#include "support/log_capture.h"
#include "support/nginx_fixture.h"
#include "support/raw_http.h"
#include "support/temp_dir.h"

using namespace wendrill_core;
using namespace wendrill_test;
using namespace std::chrono_literals;

namespace {

constexpr std::uint64_t kMiB = 1 << 20;
const std::string kDate1 = "Mon, 07 Dec 2026 10:00:00 GMT";
const std::string kDate2 = "Tue, 15 Dec 2026 10:00:00 GMT";

HeaderMap header_map(const HeaderPairs& pairs) {
  HeaderMap m;
  for (const auto& [name, value] : pairs) m.add(name, value);
  return m;
}

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The first offset at which the file is not `expected`; none when it is exactly that.
std::optional<std::size_t> first_difference(const std::string& path, const std::string& expected) {
  const std::string got = read_all(path);
  const std::size_t n = std::min(got.size(), expected.size());
  for (std::size_t i = 0; i < n; ++i)
    if (got[i] != expected[i]) return i;
  if (got.size() != expected.size()) return n;
  return std::nullopt;
}

std::uint64_t range_start(const std::string& range) { return std::stoull(range.substr(6, range.find('-') - 6)); }

bool is_transfer(const RecordedRequest& r) {
  const auto range = r.header("Range");
  // The probes: a refresh's one byte, a run's from the first byte on.
  return r.method == "GET" && range && *range != "bytes=0-0" && *range != "bytes=0-";
}

// What a transfer's answer says of the file: the run's first answer named ETag "one",
// Last-Modified kDate1 and 1000 bytes (or less, as the case says).
TEST(ServedFile, AnswersOfAnotherFile) {
  constexpr auto kSame = FileMatch::Same;
  constexpr auto kOther = FileMatch::Other;
  constexpr auto kOtherTag = FileMatch::OtherTag;
  struct Case {
    const char* name;
    ServedFile known;
    int status;
    HeaderPairs headers;
    bool sent_if_range;
    FileMatch match;
    bool known_tag = false;
  };
  const ServedFile both{{"\"one\"", kDate1}, 1000};
  const ServedFile date_only{{std::nullopt, kDate1}, 1000};
  const ServedFile size_only{{}, 1000};
  const ServedFile no_size{{"\"one\"", kDate1}, std::nullopt};
  const std::vector<Case> cases = {
      {"the same range", both, 206, {{"ETag", "\"one\""}, {"Content-Range", "bytes 10-19/1000"}}, true, kSame, true},
      {"another etag", both, 206, {{"ETag", "\"two\""}, {"Content-Range", "bytes 10-19/1000"}}, true, kOther},
      {"same etag, another date", both, 206, {{"ETag", "\"one\""}, {"Last-Modified", kDate2}}, true, kSame, true},
      {"another date", date_only, 206, {{"Last-Modified", kDate2}}, true, kOther},
      {"another total", both, 206, {{"ETag", "\"one\""}, {"Content-Range", "bytes 10-19/1001"}}, true, kOther, true},
      {"an unknown total", size_only, 206, {{"Content-Range", "bytes 10-19/*"}}, false, kSame},
      {"another size, no validators", size_only, 206, {{"Content-Range", "bytes 10-19/2000"}}, false, kOther},
      {"a whole body for If-Range", both, 200, {{"Content-Length", "1000"}}, true, kOther},
      {"a whole body naming the file", both, 200, {{"ETag", "\"one\""}, {"Content-Length", "1000"}}, true, kSame, true},
      {"a whole body of another length", size_only, 200, {{"Content-Length", "999"}}, false, kOther},
      {"a whole body, nothing to compare", ServedFile{}, 200, {{"Content-Length", "999"}}, false, kSame},
      // Another node's tag for the same bytes: the date and the size agree.
      {"another node's range",
       both,
       206,
       {{"ETag", "\"two\""}, {"Last-Modified", kDate1}, {"Content-Range", "bytes 10-19/1000"}},
       true,
       kOtherTag},
      {"another node's whole body",
       both,
       200,
       {{"ETag", "\"two\""}, {"Last-Modified", kDate1}, {"Content-Length", "1000"}},
       true,
       kOtherTag},
      {"another tag, another date",
       both,
       206,
       {{"ETag", "\"two\""}, {"Last-Modified", kDate2}, {"Content-Range", "bytes 10-19/1000"}},
       true,
       kOther},
      {"another tag, the size unknown",
       no_size,
       206,
       {{"ETag", "\"two\""}, {"Last-Modified", kDate1}, {"Content-Range", "bytes 10-19/1000"}},
       true,
       kOther},
      {"another tag, no size in the answer",
       both,
       206,
       {{"ETag", "\"two\""}, {"Last-Modified", kDate1}, {"Content-Range", "bytes 10-19/*"}},
       true,
       kOther},
  };
  for (const auto& c : cases) {
    const AnswerMatch m = match_answer(c.known, c.status, header_map(c.headers), c.sent_if_range);
    EXPECT_EQ(m.match, c.match) << c.name;
    EXPECT_EQ(m.known_tag, c.known_tag) << c.name;
  }
  EXPECT_EQ(if_range_value({"\"one\"", kDate1}), "\"one\"");
  EXPECT_EQ(if_range_value({"W/\"one\"", kDate1}), kDate1) << "a weak ETag cannot vouch for bytes";
  EXPECT_EQ(if_range_value({"W/\"one\"", std::nullopt}), std::nullopt);
  EXPECT_EQ(if_range_value({}), std::nullopt);
  // Requests ask by the known validators, of the kinds the server still sends.
  EXPECT_EQ(shared_validators({"\"one\"", kDate1}, {"\"two\"", kDate2}), (FileValidators{"\"one\"", kDate1}));
  EXPECT_EQ(shared_validators({"\"one\"", kDate1}, {std::nullopt, kDate2}), (FileValidators{std::nullopt, kDate1}));
  EXPECT_EQ(shared_validators({"\"one\"", kDate1}, {}), FileValidators{});
  EXPECT_EQ(shared_validators({}, {"\"two\"", kDate2}), FileValidators{}) << "a new answer never vouches";
}

// ---- a file replaced on the server while its job runs -----------------------------------

struct ChangeCase {
  const char* name;
  HeaderPairs first, second;  // the validators each version of the file is served with
  std::uint64_t extra = 0;    // the second version is this much longer
  bool bonded = false;
};

// Two versions of a file at one link: the second, its bytes inverted, from the moment
// `replaced` is set.
struct ReplacedFile {
  ReplacedFile(const ChangeCase& c, std::uint64_t size, std::uint64_t throttle_bps = 0)
      : first{.size = size, .extra_headers = c.first, .throttle_bps = throttle_bps},
        second{.size = size + c.extra, .extra_headers = c.second, .inverted = true} {}
  PatternOptions first, second;
  std::shared_ptr<std::atomic<bool>> replaced = std::make_shared<std::atomic<bool>>(false);

  std::uint64_t second_size() const { return second.size; }
  // The first version's ranged answers break off after `cut` bytes.
  Handler handler(std::uint64_t cut) const {
    return [first = first, second = second, replaced = replaced, cut](const RecordedRequest& r) {
      if (replaced->load()) return pattern_reply(second, r);
      Reply reply = pattern_reply(first, r);
      if (is_transfer(r) && reply.status == 206) reply.drop_after = cut;
      return reply;
    };
  }
};

void expect_second_version(const DownloadJob& done, const ReplacedFile& f, const LogCapture& log) {
  ASSERT_EQ(done.status, JobStatus::Completed) << describe(done);
  EXPECT_EQ(done.total_bytes, f.second_size());
  EXPECT_EQ(done.downloaded_bytes, f.second_size());
  const auto diff = first_difference(done.save_path, inverted_pattern_bytes(0, f.second_size()));
  EXPECT_FALSE(diff.has_value()) << "not the second version from byte " << *diff;
  EXPECT_EQ(log.count(std::string(kFileChangedText)), 1u);
}

// Ranged requests name the file they continue; with nothing to name it by, none does.
void expect_if_range(const HttpTestServer& server, const ChangeCase& c) {
  std::size_t transfers = 0;
  for (const auto& r : server.requests()) {
    if (!is_transfer(r)) continue;
    ++transfers;
    EXPECT_EQ(r.header("If-Range").has_value(), !c.first.empty()) << *r.header("Range");
  }
  EXPECT_GT(transfers, 0u);
}

class EngineReplacedFile : public ::testing::TestWithParam<ChangeCase> {};

// 8 ranges of a file break off after 300,000 bytes each; the server has another file by
// the time they are asked for again. The job starts the file again and ends with the new
// one whole, never with the first ranges of the old one.
TEST_P(EngineReplacedFile, MidAnswerWithTheConnectionsCut) {
  const ChangeCase& c = GetParam();
  const std::uint64_t size = 8 * kMiB;
  ReplacedFile f(c, size);
  HttpTestServer server;
  Handler serve = f.handler(300000);
  server.on("/f.bin", [serve, replaced = f.replaced](const RecordedRequest& r) {
    // A retry asks from where a range broke off: no range starts there at first.
    if (is_transfer(r) && range_start(*r.header("Range")) % 65536 != 0) replaced->store(true);
    return serve(r);
  });
  LogCapture log("wendrill_core::engine");
  EngineHarness h;
  if (c.bonded) {
    set_bond_adapters(h.engine(), {NetAdapter{"lo-1", *IpAddress::parse("127.0.0.1"), false},
                                   NetAdapter{"lo-2", *IpAddress::parse("127.0.0.2"), false}});
  }
  auto job = h.create(request_for(server.url("/f.bin"), 8));
  auto done = h.wait_for(job.id, finished, 60s, "the end");
  expect_second_version(done, f, log);
  expect_if_range(server, c);
  if (c.bonded) {
    EXPECT_FALSE(done.links.empty()) << "not bonded";
  }
}

// Four ranges until some bytes are in, then paused; `replaced` is set (the server's file
// changes while the job stands paused) and the job resumed. Its end.
DownloadJob replaced_while_paused(EngineHarness& h, const std::string& url, std::atomic<bool>& replaced) {
  auto job = h.create(request_for(url, 4));
  h.wait_for(
      job.id, [](const DownloadJob& j) { return j.downloaded_bytes > 100000; }, 10s, "some bytes");
  EXPECT_TRUE(pause_job(h.engine(), job.id));
  replaced.store(true);
  EXPECT_TRUE(resume_job(h.engine(), job.id));
  return h.wait_for(job.id, finished, 60s, "the end");
}

// Paused; the file replaced on the server meanwhile (the open answers break off, as
// servers close idle connections); resumed: the rest comes from the new file, so the
// job starts it again.
class EngineReplacedWhilePaused : public ::testing::TestWithParam<ChangeCase> {};

TEST_P(EngineReplacedWhilePaused, BetweenPauseAndResume) {
  const ChangeCase& c = GetParam();
  const std::uint64_t size = 4 * kMiB;
  ReplacedFile f(c, size, 1 * kMiB);
  HttpTestServer server;
  server.on("/f.bin", f.handler(300000));
  LogCapture log("wendrill_core::engine");
  EngineHarness h;
  const DownloadJob done = replaced_while_paused(h, server.url("/f.bin"), *f.replaced);
  expect_second_version(done, f, log);
  expect_if_range(server, c);
}

const ChangeCase kEtagOnly{"EtagOnly", {{"ETag", "\"one\""}}, {{"ETag", "\"two\""}}};
const ChangeCase kLastModifiedOnly{"LastModifiedOnly", {{"Last-Modified", kDate1}}, {{"Last-Modified", kDate2}}};
const ChangeCase kNeitherButAnotherSize{"NeitherButAnotherSize", {}, {}, 123457};
const ChangeCase kEtagOnlyBonded{"EtagOnlyBonded", {{"ETag", "\"one\""}}, {{"ETag", "\"two\""}}, 0, true};

std::string case_name(const ::testing::TestParamInfo<ChangeCase>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Cases, EngineReplacedFile,
                         ::testing::Values(kEtagOnly, kLastModifiedOnly, kNeitherButAnotherSize, kEtagOnlyBonded),
                         case_name);
INSTANTIATE_TEST_SUITE_P(Cases, EngineReplacedWhilePaused,
                         ::testing::Values(kEtagOnly, kLastModifiedOnly, kNeitherButAnotherSize), case_name);

// A fresh link of the same file from another node, which names it by other validators:
// the size decides, the job goes on from its bytes, and the requests that follow carry
// the fresh link's ETag. Its server refuses HEAD, so both probes ask by a ranged GET.
TEST(EngineServedFile, AFreshLinkBringsItsOwnValidators) {
  const std::uint64_t size = 1 * kMiB;
  HttpTestServer old_server;
  auto served = std::make_shared<std::atomic<int>>(0);
  PatternOptions old_file{.size = size, .extra_headers = {{"ETag", "\"node-1\""}, {"Last-Modified", kDate1}}};
  old_server.on_any([served, old_file](const RecordedRequest& r) {
    if (!is_transfer(r)) return pattern_reply(old_file, r);
    if (range_start(*r.header("Range")) == 0 && served->fetch_add(1) == 0) {
      Reply reply = pattern_reply(old_file, r);
      reply.drop_after = 100000;
      return reply;
    }
    return Reply{.status = 403};
  });
  LogCapture log("wendrill_core::engine");
  EngineHarness h;
  auto j = h.wait_for(h.create(request_for(old_server.url("/e.bin"), 4)).id, finished, 20s, "expiry");
  ASSERT_TRUE(j.link_expired) << describe(j);
  ASSERT_EQ(j.downloaded_bytes, 100000u);

  HttpTestServer fresh;
  PatternOptions fresh_file{.size = size,
                            .accept_ranges_header = false,
                            .extra_headers = {{"ETag", "\"node-2\""}, {"Last-Modified", kDate2}}};
  fresh.on_any([fresh_file](const RecordedRequest& r) {
    if (r.method == "HEAD") return Reply{.status = 405};
    return pattern_reply(fresh_file, r);
  });
  auto ok = block_on(h.runtime(), refresh_link(h.engine(), j.id, fresh.url("/e.bin?sig=2"), std::nullopt));
  ASSERT_TRUE(ok) << error_message(ok.error());
  auto done = h.wait_for_status(j.id, JobStatus::Completed);
  EXPECT_FALSE(first_pattern_mismatch(done.save_path, size).has_value());
  EXPECT_EQ(log.count(std::string(kFileChangedText)), 0u);

  std::size_t probes = 0;
  for (const auto& r : fresh.requests()) {
    if (r.method != "GET") continue;
    const auto range = r.header("Range");
    ASSERT_TRUE(range) << "a GET without a range";
    // The refresh asks for one byte; the run's probe from the first byte on.
    if (*range == "bytes=0-0" || *range == "bytes=0-") {
      ++probes;
      EXPECT_FALSE(r.header("If-Range"));
      continue;
    }
    EXPECT_EQ(r.header("If-Range"), "\"node-2\"") << *range;
    EXPECT_NE(range_start(*range), 0u) << "the first range fetched again";
  }
  EXPECT_EQ(probes, 2u) << "the refresh and the run each probe once";
}

// A job of `size` bytes whose link is refused after its first range brought 100,000.
DownloadJob expired_after_some_bytes(HttpTestServer& server, EngineHarness& h, const PatternOptions& file) {
  auto served = std::make_shared<std::atomic<int>>(0);
  server.on_any([served, file](const RecordedRequest& r) {
    if (!is_transfer(r)) return pattern_reply(file, r);
    if (range_start(*r.header("Range")) == 0 && served->fetch_add(1) == 0) {
      Reply reply = pattern_reply(file, r);
      reply.drop_after = 100000;
      return reply;
    }
    return Reply{.status = 403};
  });
  auto j = h.wait_for(h.create(request_for(server.url("/e.bin"), 4)).id, finished, 20s, "expiry");
  EXPECT_TRUE(j.link_expired) << describe(j);
  EXPECT_EQ(j.downloaded_bytes, 100000u);
  return j;
}

// A fresh link must show its size before it may continue the bytes held: one that sends no
// length and answers ranges whole (here a 7 MB other file) is refused and the job waits on;
// one that sends no length but serves its first byte as a range shows the size there.
TEST(EngineServedFile, AFreshLinkMustShowItsSize) {
  const std::uint64_t size = 1 * kMiB;
  HttpTestServer old_server;
  EngineHarness h;
  const DownloadJob j = expired_after_some_bytes(old_server, h, PatternOptions{.size = size});

  HttpTestServer unsized;
  unsized.on_any(pattern_handler(PatternOptions{.size = 7000000, .ranges = false, .content_length = false}));
  auto refused = block_on(h.runtime(), refresh_link(h.engine(), j.id, unsized.url("/e.bin"), std::nullopt));
  ASSERT_FALSE(refused);
  EXPECT_EQ(error_message(refused.error()), kDifferentFileText);
  EXPECT_EQ(h.job(j.id), j) << "a refused link changed the job";
  const auto asked = unsized.requests();
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked[0].method, "GET");
  EXPECT_EQ(asked[0].header("Range"), "bytes=0-0") << "the first byte is asked for first, for its total";

  HttpTestServer ranged;
  ranged.on_any(pattern_handler(PatternOptions{.size = size, .content_length = false}));
  auto ok = block_on(h.runtime(), refresh_link(h.engine(), j.id, ranged.url("/e.bin"), std::nullopt));
  ASSERT_TRUE(ok) << error_message(ok.error());
  auto done = h.wait_for(j.id, finished, 20s, "the end");
  ASSERT_EQ(done.status, JobStatus::Completed) << describe(done);
  EXPECT_FALSE(first_pattern_mismatch(done.save_path, size).has_value());
}

// ---- nodes behind a balancer ----------------------------------------------------------------

// Two nodes behind one address that take the requests in turn: the same bytes and date,
// each with its own strong ETag. Once `replaced`, both serve another file with a new date.
struct Balancer {
  std::uint64_t size = 0;
  std::uint64_t throttle_bps = 0;
  std::uint64_t cut = 0;  // ranged answers break off after this many bytes
  std::shared_ptr<std::atomic<std::uint64_t>> turn = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<std::atomic<bool>> replaced = std::make_shared<std::atomic<bool>>(false);

  Handler handler() const {
    return [b = *this](const RecordedRequest& r) {
      const bool node_b = b.turn->fetch_add(1) % 2 == 1;
      const bool second = b.replaced->load();
      PatternOptions o{.size = b.size,
                       .extra_headers = {{"ETag", node_b ? "\"node-b\"" : "\"node-a\""},
                                         {"Last-Modified", second ? kDate2 : kDate1}},
                       .throttle_bps = second ? 0 : b.throttle_bps,
                       .inverted = second};
      Reply reply = pattern_reply(o, r);
      if (b.cut && is_transfer(r) && reply.status == 206) reply.drop_after = b.cut;
      return reply;
    };
  }
};

// The same bytes from both nodes complete: an answer with the other node's tag is asked
// again, meets the known tag, and from then on the ranges ask by the date; the record
// keeps the ETag it first met.
TEST(EngineBalancer, NodesWithTheirOwnTagsServeOneFile) {
  const std::uint64_t size = 2 * kMiB;
  Balancer nodes{.size = size, .cut = 200000};
  HttpTestServer server;
  server.on_any(nodes.handler());
  LogCapture log("wendrill_core::engine");
  EngineHarness h;
  auto done = h.wait_for(h.create(request_for(server.url("/f.bin"), 4)).id, finished, 30s, "the end");
  ASSERT_EQ(done.status, JobStatus::Completed) << describe(done);
  EXPECT_FALSE(first_pattern_mismatch(done.save_path, size).has_value());
  EXPECT_EQ(log.count(std::string(kFileChangedText)), 0u);
  ASSERT_TRUE(done.served);
  EXPECT_EQ(done.served->validators.etag, "\"node-a\"") << "the record lost the ETag it first met";
  EXPECT_EQ(done.served->validators.last_modified, kDate1);
  std::size_t by_date = 0;
  for (const auto& r : server.requests()) {
    if (!is_transfer(r)) continue;
    const auto if_range = r.header("If-Range");
    ASSERT_TRUE(if_range) << *r.header("Range");
    EXPECT_TRUE(*if_range == "\"node-a\"" || *if_range == kDate1) << *if_range;
    by_date += *if_range == kDate1 ? 1 : 0;
  }
  EXPECT_GT(by_date, 0u);
}

// A job whose bytes came from node b, resumed after a restart: the probe meets node a,
// asks again, meets node b, and the job goes on from its bytes.
TEST(EngineBalancer, ARestartedJobGoesOnFromTheOtherNode) {
  const std::uint64_t size = 1 * kMiB;
  Balancer nodes{.size = size};
  HttpTestServer server;
  server.on_any(nodes.handler());
  LogCapture log("wendrill_core::engine");
  EngineHarness h;
  DownloadJob stored = partly_written_job(h, server.url("/f.bin"), "f.bin", size, 1000);
  stored.served = ServedFile{{"\"node-b\"", kDate1}, size};
  restore_job(h.engine(), stored);
  ASSERT_TRUE(resume_job(h.engine(), stored.id));
  auto done = h.wait_for(stored.id, finished, 20s, "the end");
  ASSERT_EQ(done.status, JobStatus::Completed) << describe(done);
  EXPECT_FALSE(first_pattern_mismatch(done.save_path, size).has_value());
  EXPECT_EQ(log.count(std::string(kFileChangedText)), 0u);
  for (const auto& r : server.requests()) {
    if (!is_transfer(r)) continue;
    EXPECT_EQ(r.header("If-Range"), kDate1);
    EXPECT_NE(range_start(*r.header("Range")) % 262144, 0u) << "a range fetched again from its start";
  }
}

// A real change still starts the file again: both nodes serve another file with another
// date while the job is paused.
TEST(EngineBalancer, AFileChangedOnBothNodesStartsAgain) {
  const std::uint64_t size = 4 * kMiB;
  Balancer nodes{.size = size, .throttle_bps = 1 * kMiB, .cut = 300000};
  HttpTestServer server;
  server.on_any(nodes.handler());
  LogCapture log("wendrill_core::engine");
  EngineHarness h;
  const DownloadJob done = replaced_while_paused(h, server.url("/f.bin"), *nodes.replaced);
  ASSERT_EQ(done.status, JobStatus::Completed) << describe(done);
  const auto diff = first_difference(done.save_path, inverted_pattern_bytes(0, size));
  EXPECT_FALSE(diff.has_value()) << "not the new file from byte " << *diff;
  EXPECT_EQ(log.count(std::string(kFileChangedText)), 1u);
}

// ---- what the transport asks for ----------------------------------------------------------

// A compressing server gzips for a client that asks; the transport never asks, even for a
// job whose stored headers ask, and a new job may not carry the field at all.
TEST(EngineServedFile, ACompressingServerGivesThePlainBytes) {
  WENDRILL_REQUIRE_NGINX();
  const std::uint64_t size = 2000000;
  TempDir www("wendrill-www");
  ASSERT_TRUE(write_pattern_file(www / "p.bin", size));
  auto nginx = start_nginx(
      {.root = www.path(), .extra_http = "gzip on; gzip_types application/octet-stream; gzip_min_length 1;"});
  ASSERT_TRUE(nginx);
  const RawResponse asked = raw_request(
      nginx->port(), "HEAD /p.bin HTTP/1.1\r\nHost: localhost\r\nAccept-Encoding: gzip\r\nConnection: close\r\n\r\n",
      true);
  ASSERT_EQ(asked.header("content-encoding"), "gzip") << "the server does not compress";

  EngineHarness h;
  for (const char* name : {"Accept-Encoding", "content-encoding"}) {
    NewDownload r = request_for(nginx->url("/p.bin"));
    r.headers = {{name, "gzip"}};
    auto refused = h.try_create(r);
    ASSERT_FALSE(refused);
    EXPECT_EQ(error_message(refused.error()), std::string("header not allowed: ") + name);
  }

  DownloadJob stored;
  stored.id = Uuid::new_v4();
  stored.url = nginx->url("/p.bin");
  stored.filename = "p.bin";
  stored.save_path = (h.download_dir() / "p.bin").string();
  stored.chunk_count = 1;
  stored.status = JobStatus::Paused;
  stored.headers = {{"Accept-Encoding", "gzip, deflate"}};
  restore_job(h.engine(), stored);
  ASSERT_TRUE(resume_job(h.engine(), stored.id));
  auto done = h.wait_for(stored.id, finished, 20s, "the end");
  ASSERT_EQ(done.status, JobStatus::Completed) << describe(done);
  EXPECT_EQ(std::filesystem::file_size(done.save_path), size);
  EXPECT_FALSE(first_pattern_mismatch(done.save_path, size).has_value());
}

// A server that refuses HEAD is asked by a GET of the first byte, as a Range: one that
// serves ranges without saying so gets its ranges, and an empty resource (which has no
// first byte: 416) is a completed empty file.
TEST(EngineServedFile, AGetProbeSendsItsRange) {
  struct Case {
    const char* name;
    std::uint64_t size;
    std::uint32_t chunk_count;
  };
  for (const Case& c : {Case{"ranges unannounced", kMiB, 4}, Case{"empty", 0, 1}}) {
    SCOPED_TRACE(c.name);
    HttpTestServer server;
    PatternOptions o{.size = c.size, .accept_ranges_header = false};
    server.on_any([o](const RecordedRequest& r) {
      if (r.method == "HEAD") return Reply{.status = 405};
      return pattern_reply(o, r);
    });
    EngineHarness h;
    auto done = h.wait_for(h.create(request_for(server.url("/f.bin"), 4)).id, finished, 20s, "the end");
    ASSERT_EQ(done.status, JobStatus::Completed) << describe(done);
    EXPECT_EQ(done.total_bytes, c.size);
    EXPECT_TRUE(done.supports_range);
    EXPECT_EQ(done.chunk_count, c.chunk_count);
    ASSERT_TRUE(std::filesystem::exists(done.save_path));
    EXPECT_EQ(std::filesystem::file_size(done.save_path), c.size);
    const auto mismatch = first_pattern_mismatch(done.save_path, c.size);
    EXPECT_FALSE(mismatch.has_value()) << "differs from the pattern at " << *mismatch;
    const auto requests = server.requests();
    ASSERT_GE(requests.size(), 2u);
    EXPECT_EQ(requests[1].method, "GET");
    EXPECT_EQ(requests[1].header("Range"), "bytes=0-");
  }
}

}  // namespace

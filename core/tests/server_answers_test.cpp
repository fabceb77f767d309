// Servers whose answers disagree, whose kept-alive connections close while idle, and whose
// probes go wrong in small ways: each download still ends whole.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <set>

#include "job/job_ops.h"
#include "transfer/served_file.h"
#include "support/apache_fixture.h"
#include "support/byte_pattern.h"
#include "support/engine_harness.h"
#include "support/eventually.h"
#include "support/http_test_server.h"
#include "support/log_capture.h"
#include "support/nginx_fixture.h"
#include "support/tcp_sockets.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"

using namespace wendrill_core;
using namespace wendrill_test;
using namespace std::chrono_literals;

namespace {

constexpr std::uint64_t kSize = 1 << 20;  // 4 ranges of 256 KiB

void expect_whole(const DownloadJob& done, std::uint64_t size) {
  ASSERT_EQ(done.status, JobStatus::Completed) << describe(done);
  EXPECT_EQ(done.total_bytes, size);
  EXPECT_EQ(std::filesystem::file_size(done.save_path), size);
  auto mismatch = first_pattern_mismatch(done.save_path, size);
  EXPECT_FALSE(mismatch) << "the file differs from the pattern at " << *mismatch;
}

class Answers : public ::testing::Test {
 protected:
  DownloadJob download(Handler handler, std::optional<std::uint32_t> chunks = 4) {
    server.on("/f.bin", std::move(handler));
    harness.emplace(4, 8, 20s);
    return harness->wait_for(harness->create(request_for(server.url("/f.bin"), chunks)).id, finished, 60s, "the end");
  }

  LogCapture log{"wendrill_core::engine"};
  HttpTestServer server;
  std::optional<EngineHarness> harness;
};

// ---- answers that disagree ---------------------------------------------------------

class HeadLength : public Answers, public ::testing::WithParamInterface<std::int64_t> {};

// The HEAD's length is off; every ranged GET agrees on the file's: theirs wins.
TEST_P(HeadLength, TheRangesTotalWinsOverTheHead) {
  const std::int64_t off = GetParam();
  PatternOptions o{.size = kSize};
  auto done = download([o, off](const RecordedRequest& r) {
    Reply reply = pattern_reply(o, r);
    if (r.method == "HEAD") reply.content_length = static_cast<std::uint64_t>(static_cast<std::int64_t>(kSize) + off);
    return reply;
  });
  expect_whole(done, kSize);
  EXPECT_EQ(log.count("the size they agree on is taken"), 1u);
  EXPECT_EQ(log.count(std::string(kFileChangedText)), 1u);
}

INSTANTIATE_TEST_SUITE_P(Off, HeadLength, ::testing::Values(1000, -1000),
                         [](const ::testing::TestParamInfo<std::int64_t>& info) {
                           return info.param > 0 ? std::string("Longer") : std::string("Shorter");
                         });

struct TagCase {
  const char* name;
  bool dated;  // a Last-Modified that never changes beside the ETag
};

class NewTagEachAnswer : public Answers, public ::testing::WithParamInterface<TagCase> {};

// The ETag is new on every answer, the bytes are the same: the file comes over one
// connection from its first byte, with a warning, instead of failing as changing.
TEST_P(NewTagEachAnswer, FinishesOverOneConnectionFromTheFirstByte) {
  PatternOptions o{.size = kSize};
  if (GetParam().dated) o.extra_headers = {{"Last-Modified", "Wed, 21 Oct 2015 07:28:00 GMT"}};
  auto tags = std::make_shared<std::atomic<int>>(0);
  auto done = download([o, tags](const RecordedRequest& r) {
    Reply reply = pattern_reply(o, r);
    reply.header("ETag", "\"v" + std::to_string(++*tags) + "\"");
    return reply;
  });
  expect_whole(done, kSize);
  EXPECT_EQ(done.chunks.size(), 1u);
  EXPECT_EQ(log.count("new ETag on every answer"), 1u);
  // The last request fetched the whole file.
  const auto requests = server.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back().method, "GET");
  EXPECT_FALSE(requests.back().header("Range").has_value()) << *requests.back().header("Range");
}

INSTANTIATE_TEST_SUITE_P(Tags, NewTagEachAnswer, ::testing::Values(TagCase{"Undated", false}, TagCase{"Dated", true}),
                         [](const ::testing::TestParamInfo<TagCase>& info) { return std::string(info.param.name); });

// ---- connections closed while idle -------------------------------------------------

// A connection that has answered once is kept open, and closed without a word at the next
// request it carries: every request on a reused connection meets a connection the server
// has given up. Five downloads in a row, each over the connections the last one left,
// end whole, and none of their requests counts as a failed attempt.
TEST_F(Answers, AReusedConnectionTheServerClosedIsAskedAgainOnANewOne) {
  PatternOptions o{.size = kSize};
  auto mu = std::make_shared<std::mutex>();
  auto answered = std::make_shared<std::set<std::uint64_t>>();
  auto closed = std::make_shared<std::atomic<int>>(0);
  server.on("/f.bin", [=](const RecordedRequest& r) {
    std::lock_guard lock(*mu);
    if (!answered->insert(r.connection_id).second) {
      ++*closed;
      return Reply{.raw = std::string()};
    }
    return pattern_reply(o, r);
  });
  EngineHarness h(4, 8, 20s);
  for (int i = 0; i < 5; ++i) {
    auto done = h.wait_for(h.create(request_for(server.url("/f.bin"), 4)).id, finished, 60s, "the end");
    expect_whole(done, kSize);
  }
  EXPECT_GT(closed->load(), 0) << "no connection was reused";
  EXPECT_EQ(log.count("chunk retry"), 0u);
  EXPECT_EQ(log.count("waits for a connection"), 0u);
}

// A server over HTTPS with a short keep-alive and few connections: each download starts
// once the server has closed the connections of the last one. nginx with a keep-alive of
// 1 s; apache with MaxRequestWorkers 4 and KeepAliveTimeout 1.
enum class IdlePeer : std::uint8_t { Nginx, Apache };

class ClosedConnections : public ::testing::TestWithParam<IdlePeer> {};

TEST_P(ClosedConnections, FiveHttpsDownloadsAfterTheServerClosedTheLastOnesConnectionsEndWhole) {
  const IdlePeer peer = GetParam();
  if (peer == IdlePeer::Nginx) WENDRILL_REQUIRE_NGINX();
  if (peer == IdlePeer::Apache) WENDRILL_REQUIRE_APACHE();
  TempDir www("wendrill-www");
  ASSERT_TRUE(write_pattern_file(www / "f.bin", kSize));
  TempDir keys("wendrill-ca");
  std::string error;
  auto ca = TestCa::create(keys.path(), &error);
  ASSERT_TRUE(ca) << error;
  auto files = ca->issue("server", {"IP:127.0.0.1"}, &error);
  ASSERT_TRUE(files) << error;
  std::unique_ptr<NginxServer> nginx;
  std::unique_ptr<ApacheServer> apache;
  std::string url;
  std::uint16_t port = 0;
  if (peer == IdlePeer::Nginx) {
    NginxOptions o;
    o.root = www.path();
    o.tls = NginxTls{files->cert, files->key, false};
    o.extra_server = "keepalive_timeout 1s;";
    nginx = NginxServer::start(o, &error);
    ASSERT_TRUE(nginx) << error;
    url = nginx->url("/f.bin");
    port = nginx->port();
  } else {
    ApacheOptions o;
    o.root = www.path();
    o.tls = ApacheTls{files->cert, files->key};
    o.extra = "MaxRequestWorkers 4\nKeepAlive On\nKeepAliveTimeout 1";
    apache = ApacheServer::start(o, &error);
    ASSERT_TRUE(apache) << error;
    url = apache->url("/f.bin");
    port = apache->port();
  }

  LogCapture log{"wendrill_core::engine"};
  EngineHarness h(4, 8, 20s, ca->cert());
  for (int i = 0; i < 5; ++i) {
    auto done = h.wait_for(h.create(request_for(url, 4)).id, finished, 60s, "the end");
    expect_whole(done, kSize);
    ASSERT_TRUE(eventually([&] { return server_sides_open_on_port(port) == 0; }, 10s))
        << "the server kept the connections open";
  }
  EXPECT_EQ(log.count("chunk retry"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Peers, ClosedConnections, ::testing::Values(IdlePeer::Nginx, IdlePeer::Apache),
                         [](const ::testing::TestParamInfo<IdlePeer>& info) {
                           return std::string(info.param == IdlePeer::Nginx ? "Nginx" : "Apache");
                         });

// ---- the probe -----------------------------------------------------------------------

struct RefusedRangeCase {
  const char* name;
  std::uint64_t size;
  int status;
};

class RefusedRangeProbe : public Answers, public ::testing::WithParamInterface<RefusedRangeCase> {};

// The server refuses every Range of a small or empty file: the probe asks with a plain GET.
TEST_P(RefusedRangeProbe, FallsBackToAPlainGet) {
  const RefusedRangeCase c = GetParam();
  PatternOptions o{.size = c.size, .ranges = false};
  auto done = download(
      [o, c](const RecordedRequest& r) {
        if (r.method == "HEAD") return Reply{.status = 405};
        if (r.header("Range")) return Reply{.status = c.status};
        return pattern_reply(o, r);
      },
      std::nullopt);
  expect_whole(done, c.size);
}

INSTANTIATE_TEST_SUITE_P(Files, RefusedRangeProbe,
                         ::testing::Values(RefusedRangeCase{"Empty400", 0, 400}, RefusedRangeCase{"Empty416", 0, 416},
                                           RefusedRangeCase{"Small400", 100, 400}),
                         [](const ::testing::TestParamInfo<RefusedRangeCase>& info) {
                           return std::string(info.param.name);
                         });

// A server slow to its first byte: the probe's GET answer serves as the file's range, so
// the wait is paid for one GET, not for the probe and the range one after the other.
TEST_F(Answers, ASlowServerIsAskedOnceForTheFile) {
  PatternOptions o{.size = 1, .delay = 1500ms};
  auto done = download(pattern_handler(o), std::nullopt);
  expect_whole(done, 1);
  std::size_t gets = 0;
  for (const auto& r : server.requests()) gets += r.method == "GET";
  EXPECT_EQ(gets, 1u);
}

}  // namespace

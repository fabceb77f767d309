// Downloads over HTTPS from a TLS nginx whose certificate comes from a CA made for the test.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>

#include "job/job_ops.h"
#include "support/byte_pattern.h"
#include "support/engine_harness.h"
#include "support/ffmpeg_choice.h"
#include "support/hls_fixtures.h"
#include "support/eventually.h"
#include "support/nginx_fixture.h"
#include "support/process_run.h"
#include "support/tcp_sockets.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"

using namespace wendrill_core;
using namespace wendrill_test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// A CA, a certificate for 127.0.0.1 (or for the names given) and a TLS nginx serving `root`.
struct TlsSite {
  TempDir keys{"wendrill-ca"};
  std::optional<TestCa> ca;
  std::unique_ptr<NginxServer> nginx;

  TlsSite(const fs::path& root, bool http2, std::vector<std::string> names = {"IP:127.0.0.1", "DNS:localhost"},
          std::uint64_t slow_rate = 64 * 1024) {
    std::string error;
    ca = TestCa::create(keys.path(), &error);
    if (!ca) {
      ADD_FAILURE() << error;
      return;
    }
    auto files = ca->issue("server", names, &error);
    if (!files) {
      ADD_FAILURE() << error;
      return;
    }
    NginxOptions o;
    o.root = root;
    o.limit_rate_bps = slow_rate;
    o.tls = NginxTls{files->cert, files->key, http2};
    nginx = NginxServer::start(o, &error);
    if (!nginx) ADD_FAILURE() << error;
  }
  bool ok() const { return ca && nginx; }
};

struct ProtocolCase {
  bool http2;
  const char* protocol;  // as nginx logs it
};

class HttpsRanges : public ::testing::TestWithParam<ProtocolCase> {};

// Eight ranges all in flight at once (each held to a slow rate), so only a client that
// opens a connection per transfer can show eight connections; nginx shapes each request.
// With a connection each, the ranges speak HTTP/1.1 also where HTTP/2 is offered.
TEST_P(HttpsRanges, EveryRangeArrivesIntactOnAConnectionOfItsOwn) {
  WENDRILL_REQUIRE_NGINX();
  constexpr std::uint64_t kSize = 4 * 1024 * 1024 + 3;
  TempDir www("wendrill-www");
  ASSERT_TRUE(write_pattern_file(www / "pattern.bin", kSize));
  TlsSite site(www.path(), GetParam().http2, {"IP:127.0.0.1", "DNS:localhost"}, 512 * 1024);
  ASSERT_TRUE(site.ok());

  EngineHarness h(4, 8, 20s, site.ca->cert());
  NewDownload r;
  r.url = site.nginx->url("/slow/pattern.bin");
  r.chunks = 8;
  const DownloadJob job = h.create(r);
  const DownloadJob done = h.wait_for(job.id, finished, 60s, "the end of the download");
  ASSERT_EQ(done.status, JobStatus::Completed) << describe(done);
  ASSERT_EQ(done.chunks.size(), 8u);
  auto mismatch = first_pattern_mismatch(done.save_path, kSize);
  EXPECT_FALSE(mismatch) << "the file differs from the pattern at " << *mismatch;

  // The 8 ranges (the first one may be the probe's own GET, when the HEAD was slow).
  std::set<std::uint64_t> connections;
  std::size_t ranged = 0;
  auto count_ranges = [&] {
    connections.clear();
    ranged = 0;
    for (const auto& e : site.nginx->access_log()) {
      EXPECT_NE(e.request_line.find(GetParam().protocol), std::string::npos) << e.request_line;
      if (e.request_line.rfind("GET ", 0) != 0 || e.range == "-" || e.range == "bytes=0-0") continue;
      ++ranged;
      connections.insert(e.connection);
    }
    return ranged >= 8;
  };
  EXPECT_TRUE(eventually(count_ranges, 5s));
  EXPECT_EQ(ranged, 8u);
  EXPECT_EQ(connections.size(), 8u) << "ranges shared a connection";
}

INSTANTIATE_TEST_SUITE_P(Protocols, HttpsRanges,
                         ::testing::Values(ProtocolCase{true, "HTTP/1.1"}, ProtocolCase{false, "HTTP/1.1"}),
                         [](const ::testing::TestParamInfo<ProtocolCase>& info) {
                           return info.param.http2 ? std::string("Http2") : std::string("Http11");
                         });

struct RefusedCase {
  const char* name;
  std::vector<std::string> cert_names;
  bool trust_ca;
  const char* error_part;  // in the job's error
};

class HttpsRefused : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(HttpsRefused, FailsWithTheReasonAndLeavesNoFile) {
  WENDRILL_REQUIRE_NGINX();
  const RefusedCase& c = GetParam();
  TempDir www("wendrill-www");
  ASSERT_TRUE(write_pattern_file(www / "a.bin", 300000));
  TlsSite site(www.path(), true, c.cert_names);
  ASSERT_TRUE(site.ok());

  EngineHarness h(4, 8, 20s, c.trust_ca ? std::optional<fs::path>(site.ca->cert()) : std::nullopt);
  NewDownload r;
  r.url = site.nginx->url("/a.bin");
  const DownloadJob job = h.create(r);
  const DownloadJob done = h.wait_for(job.id, finished, 30s, "the end of the download");
  EXPECT_EQ(done.status, JobStatus::Failed) << describe(done);
  ASSERT_TRUE(done.error);
  EXPECT_NE(done.error->find(c.error_part), std::string::npos) << *done.error;
  EXPECT_EQ(done.downloaded_bytes, 0u);
  EXPECT_FALSE(fs::exists(done.save_path)) << done.save_path;
  EXPECT_TRUE(site.nginx->access_log().empty()) << "a request got past the handshake";
}

INSTANTIATE_TEST_SUITE_P(Certificates, HttpsRefused,
                         ::testing::Values(RefusedCase{"AnotherHost", {"DNS:other.test"}, true, "127.0.0.1"},
                                           RefusedCase{"UnknownAuthority", {"IP:127.0.0.1"}, false, "certificate"}),
                         [](const ::testing::TestParamInfo<RefusedCase>& info) {
                           return std::string(info.param.name);
                         });

// The segment files of a media playlist, concatenated in playlist order.
std::string segments_of(const fs::path& playlist) {
  std::ifstream in(playlist);
  std::string line, out;
  while (std::getline(in, line)) {
    if (!line.empty() && line[0] != '#') out += read_file(playlist.parent_path() / line);
  }
  return out;
}

TEST(HttpsStream, SegmentsFromAServerOfferingHttp2ArriveWhole) {
  WENDRILL_REQUIRE_NGINX();
  TempDir www("wendrill-hls");
  const HlsStream s = make_hls_fixture(HlsFixture::PlainTs, www / "s");
  const std::string expected = segments_of(s.playlist);
  ASSERT_FALSE(expected.empty());
  TlsSite site(www.path(), true);
  ASSERT_TRUE(site.ok());
  FfmpegChoice none = FfmpegChoice::none();  // the segments joined as they are

  EngineHarness h(4, 2, 20s, site.ca->cert());
  NewDownload r;
  r.url = site.nginx->url("/s/index.m3u8");
  const DownloadJob job = h.create(r);
  const DownloadJob done = h.wait_for(job.id, finished, 60s, "the end of the stream");
  ASSERT_EQ(done.status, JobStatus::Completed) << describe(done);
  EXPECT_GT(done.segments_total, 1u);
  EXPECT_TRUE(read_file(done.save_path) == expected) << "the joined file differs from the segments";
  const auto log = site.nginx->access_log();
  ASSERT_FALSE(log.empty());
  for (const auto& e : log) EXPECT_NE(e.request_line.find("HTTP/1.1"), std::string::npos) << e.request_line;
}

// A server that speaks HTTP/2 alone closes the connection at the HTTP/1.1 request offered
// first; the request goes again offering HTTP/2, and so does every later one, on whichever
// of the client's transfer threads it runs.
TEST(HttpsHttp2Only, DownloadCompletesOverHttp2) {
  constexpr const char* kServer = "/usr/sbin/nghttpd";
  if (!fs::exists(kServer)) GTEST_SKIP() << kServer << " is missing (scripts/setup.sh installs nghttp2-server)";
  TempDir www("wendrill-www");
  TempDir keys("wendrill-ca");
  constexpr std::uint64_t kSize = 3 * 1024 * 1024 + 7;
  ASSERT_TRUE(write_pattern_file(www / "p.bin", kSize));
  std::string error;
  auto ca = TestCa::create(keys.path(), &error);
  ASSERT_TRUE(ca) << error;
  auto files = ca->issue("server", {"IP:127.0.0.1"}, &error);
  ASSERT_TRUE(files) << error;
  const std::uint16_t port = free_tcp_port();
  ProcessOptions o;
  o.output_file = keys / "nghttpd.log";
  StartedProcess server = start_process(
      {kServer, "-v", "-d", www.path().string(), std::to_string(port), files->key.string(), files->cert.string()}, o);
  ASSERT_TRUE(server.started()) << server.error();
  ASSERT_TRUE(eventually([&] { return accepts_connections("127.0.0.1", port); }, 10s))
      << read_file(keys / "nghttpd.log");

  EngineHarness h(4, 8, 20s, ca->cert());
  for (int i = 0; i < 2; ++i) {
    NewDownload r;
    r.url = "https://127.0.0.1:" + std::to_string(port) + "/p.bin";
    r.filename = "p" + std::to_string(i) + ".bin";
    const DownloadJob job = h.create(r);
    const DownloadJob done = h.wait_for(job.id, finished, 60s, "the end of the download");
    ASSERT_EQ(done.status, JobStatus::Completed) << describe(done);
    auto mismatch = first_pattern_mismatch(done.save_path, kSize);
    EXPECT_FALSE(mismatch) << "the file differs from the pattern at " << *mismatch;
  }
  // nghttpd says so for each connection offered HTTP/1.1 alone.
  const std::string log = read_file(keys / "nghttpd.log");
  std::size_t refused = 0;
  for (auto at = log.find("did not advertise HTTP/2"); at != std::string::npos;
       at = log.find("did not advertise HTTP/2", at + 1))
    ++refused;
  // The probe's HEAD is refused and asked again; on a busy machine its GET may set out
  // beside it before that answer came, and is refused too. Every later request, the
  // ranges and the second download, knows the origin.
  EXPECT_GE(refused, 1u) << "the server never refused HTTP/1.1";
  EXPECT_LE(refused, 2u) << "requests offered HTTP/1.1 after the origin was known to refuse it";
}

}  // namespace

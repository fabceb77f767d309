// Downloads from servers that cap the connections of a client: nginx with limit_conn, and
// our own server answering 429 with Retry-After, or closing the connections beyond its cap.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "job/job_ops.h"
#include "support/byte_pattern.h"
#include "support/engine_harness.h"
#include "support/http_test_server.h"
#include "support/log_capture.h"
#include "support/nginx_fixture.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"
#include "transfer/connection_cap.h"

using namespace wendrill_core;
using namespace wendrill_test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kCap = 2;
constexpr std::uint64_t kRangeBytes = 256 * 1024;

enum class Peer { Nginx503, Own429, OwnClose };

struct CapCase {
  Peer peer;
  bool tls;
  std::uint32_t ranges;
};

std::string case_name(const ::testing::TestParamInfo<CapCase>& info) {
  const CapCase& c = info.param;
  const char* peer = c.peer == Peer::Nginx503 ? "Nginx503" : c.peer == Peer::Own429 ? "Own429RetryAfter" : "OwnClose";
  return std::string(peer) + (c.tls ? "_Https_" : "_Http_") + std::to_string(c.ranges) + "_ranges";
}

// The file size: every range of its plan at least the smallest planned, so the count holds.
std::uint64_t size_for(std::uint32_t ranges) { return ranges * kRangeBytes + 3; }

// Each served answer held to this rate, so the ranges overlap and the cap bites. nginx
// hands a second's worth to the socket at once, and counts a request only until then.
constexpr std::uint64_t kServedRate = 2 * 1024 * 1024;
constexpr std::uint64_t kNginxRate = 192 * 1024;

// nginx answering the requests beyond kCap per client address with 503.
struct CappedNginx {
  TempDir www{"wendrill-www"};
  TempDir keys{"wendrill-ca"};
  std::optional<TestCa> ca;
  std::unique_ptr<NginxServer> nginx;

  CappedNginx(std::uint64_t size, bool tls) {
    if (!write_pattern_file(www / "f.bin", size)) {
      ADD_FAILURE() << "could not write the file";
      return;
    }
    NginxOptions o;
    o.root = www.path();
    o.limit_rate_bps = kNginxRate;
    o.extra_http = "limit_conn_zone $binary_remote_addr zone=per_client:1m;";
    o.extra_server = "limit_conn per_client " + std::to_string(kCap) + "; limit_conn_status 503;";
    std::string error;
    if (tls) {
      ca = TestCa::create(keys.path(), &error);
      auto files = ca ? ca->issue("server", {"IP:127.0.0.1"}, &error) : std::nullopt;
      if (!files) {
        ADD_FAILURE() << error;
        return;
      }
      o.tls = NginxTls{files->cert, files->key, false};
    }
    nginx = NginxServer::start(o, &error);
    if (!nginx) ADD_FAILURE() << error;
  }
};

// Our server refusing the answers beyond kCap: 429 with a Retry-After of one second, or a
// connection closed without a word.
struct CappedOwn {
  struct Refusal {
    std::chrono::steady_clock::time_point at;
    std::uint64_t connection = 0;
  };
  std::mutex mu;
  std::vector<Refusal> refusals;
  HttpTestServer server;

  CappedOwn(std::uint64_t size, Peer peer) {
    PatternOptions o{.size = size, .throttle_bps = kServedRate};
    server.on("/f.bin", [this, o, peer](const RecordedRequest& r) {
      if (r.method == "GET" && server.answers_in_progress() > kCap) {
        {
          std::lock_guard lock(mu);
          refusals.push_back({std::chrono::steady_clock::now(), r.connection_id});
        }
        if (peer == Peer::OwnClose) return Reply{.raw = std::string()};
        return Reply{.status = 429, .headers = {{"Retry-After", "1"}}};
      }
      return pattern_reply(o, r);
    });
  }
};

// The rises of the cap a server that holds to its cap may refuse in `took`: the first after
// a hold, each later one after twice the hold before.
std::size_t refused_rises_within(std::chrono::steady_clock::duration took) {
  std::size_t rises = 0;
  auto hold = std::chrono::steady_clock::duration(kFirstRiseHold);
  for (auto at = hold; at <= took; hold *= 2, at += hold) ++rises;
  return rises;
}

class CappedServer : public ::testing::TestWithParam<CapCase> {};

// Every case completes whole; the refusals stay about one per range beyond the cap, and one
// per rise of the cap after a hold that doubles each time (no storm); after a Retry-After no
// request comes before it ran out, but for those the client had sent before the refusal
// reached it.
TEST_P(CappedServer, CompletesWholeWithTheConnectionsItAllows) {
  const CapCase c = GetParam();
  const std::uint64_t size = size_for(c.ranges);
  std::unique_ptr<CappedNginx> capped_nginx;
  std::unique_ptr<CappedOwn> own;
  std::string url;
  std::optional<fs::path> ca_file;
  if (c.peer == Peer::Nginx503) {
    WENDRILL_REQUIRE_NGINX();
    capped_nginx = std::make_unique<CappedNginx>(size, c.tls);
    ASSERT_TRUE(capped_nginx->nginx);
    url = capped_nginx->nginx->url("/slow/f.bin");
    if (capped_nginx->ca) ca_file = capped_nginx->ca->cert();
  } else {
    own = std::make_unique<CappedOwn>(size, c.peer);
    url = own->server.url("/f.bin");
  }

  LogCapture log{"wendrill_core::engine"};
  EngineHarness h(4, 8, 20s, ca_file);
  const auto started = std::chrono::steady_clock::now();
  const DownloadJob job = h.create(request_for(url, c.ranges));
  const DownloadJob done = h.wait_for(job.id, finished, 90s, "the end of the download");
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_EQ(done.status, JobStatus::Completed) << describe(done);
  EXPECT_EQ(done.chunks.size(), c.ranges);
  auto mismatch = first_pattern_mismatch(done.save_path, size);
  EXPECT_FALSE(mismatch) << "the file differs from the pattern at " << *mismatch;

  std::size_t refused = 0;
  if (capped_nginx) {
    for (const auto& e : capped_nginx->nginx->access_log()) refused += e.status == 503;
  } else {
    std::lock_guard lock(own->mu);
    refused = own->refusals.size();
    if (c.peer == Peer::Own429) {
      // The first requests go out together, before any refusal reaches the client, and the
      // server may read them late; a request sent with another as a permit came free may
      // reach it just after the other's refusal. Past that, none may come before a
      // Retry-After ran out.
      std::set<std::uint64_t> used;
      std::size_t later = 0;
      for (const auto& r : own->server.requests()) {
        if (r.method != "GET" || used.insert(r.connection_id).second) continue;
        for (const auto& refusal : own->refusals) {
          if (r.received <= refusal.at) continue;
          ++later;
          const auto after = r.received - refusal.at;
          EXPECT_FALSE(after > 300ms && after < 1s)
              << "a request came " << std::chrono::duration_cast<std::chrono::milliseconds>(after).count()
              << " ms after a Retry-After of 1 s";
        }
      }
      EXPECT_GT(later, 0u) << "no request followed a refusal";
    }
  }
  EXPECT_GT(refused, 0u) << "the server never refused: the cap was not reached";
  EXPECT_LE(refused, c.ranges + kCap + refused_rises_within(took)) << "the waiting ranges asked again and again";
}

INSTANTIATE_TEST_SUITE_P(Caps, CappedServer,
                         ::testing::Values(CapCase{Peer::Nginx503, false, 8}, CapCase{Peer::Nginx503, false, 32},
                                           CapCase{Peer::Nginx503, true, 8}, CapCase{Peer::Nginx503, true, 32},
                                           CapCase{Peer::Own429, false, 8}, CapCase{Peer::Own429, false, 32},
                                           CapCase{Peer::OwnClose, false, 8}, CapCase{Peer::OwnClose, false, 32}),
                         case_name);

}  // namespace

// The link size probe: when a typed link is acted on, and what a server's
// answers make of it (loopback test server).
#include "window/size_probe.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "dialog/download_window_app.h"

#include "support/eventually.h"
#include "support/http_test_server.h"

namespace {

using namespace wendrill;
using wendrill_test::HttpTestServer;
using wendrill_test::RecordedRequest;
using wendrill_test::Reply;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using Kind = ProbeStep::Kind;

TEST(SizeProbeStep, WaitsHalfASecondFromTheFirstChange) {
  SizeProbeTracker t;
  const auto t0 = Clock::now();
  EXPECT_EQ(size_probe_step(t, "", t0).kind, Kind::Nothing);
  EXPECT_EQ(size_probe_step(t, "https://a", t0).kind, Kind::Wait);
  EXPECT_EQ(size_probe_step(t, "https://ab", t0 + milliseconds(300)).kind, Kind::Wait);
  EXPECT_EQ(size_probe_step(t, "https://abc", t0 + milliseconds(500)).kind, Kind::Wait);  // not more than 500
  ProbeStep s = size_probe_step(t, "  https://abc\t", t0 + milliseconds(501));
  EXPECT_EQ(s.kind, Kind::Start);
  EXPECT_EQ(s.link, "https://abc");
  // Only surrounding spaces changed: the same link.
  EXPECT_EQ(size_probe_step(t, "https://abc  ", t0 + milliseconds(2000)).kind, Kind::Nothing);
  // Undone before acted on: the pending time stays behind and the next change acts at once.
  EXPECT_EQ(size_probe_step(t, "https://abcd", t0 + milliseconds(2000)).kind, Kind::Wait);
  EXPECT_EQ(size_probe_step(t, "https://abc", t0 + milliseconds(2100)).kind, Kind::Nothing);
  EXPECT_EQ(size_probe_step(t, "https://x", t0 + milliseconds(2600)).kind, Kind::Start);
  // Capital schemes, other schemes and an emptied field clear the finding.
  for (const char* link : {"HTTPS://example.com/a", "ftp://example.com/a", ""}) {
    SizeProbeTracker u;
    u.probed_url = "https://old";
    EXPECT_EQ(size_probe_step(u, link, t0).kind, Kind::Wait);
    EXPECT_EQ(size_probe_step(u, link, t0 + milliseconds(501)).kind, Kind::Clear) << link;
  }
}

TEST(SizeProbeStep, StartSetsCheckingAndTheTaskLeavesTheFinding) {
  HttpTestServer server;
  server.on("/f.bin", [](const RecordedRequest&) {
    Reply r;
    r.body = std::string(512, 'x');
    return r;
  });
  SizeProbeRuntime probes;
  SizeProbeTracker t;
  const ProbeStarter start = probes.starter();
  const auto t0 = Clock::now();
  start_size_probe(t, start, server.url("/f.bin"), {}, t0);
  EXPECT_EQ(size_probe_text(t), "");
  EXPECT_FALSE(t.running);
  start_size_probe(t, start, server.url("/f.bin"), {}, t0 + milliseconds(600));
  EXPECT_EQ(size_probe_text(t), "Checking size...");
  EXPECT_TRUE(wendrill_test::eventually([&] { return take_size_probe(t); }, std::chrono::seconds(10)));
  EXPECT_EQ(size_probe_text(t), "Size: 512 B");
  EXPECT_FALSE(take_size_probe(t));  // taken once
  // A playlist by name shows at once, with no request.
  start_size_probe(t, start, server.url("/a/index.m3u8"), {}, t0 + milliseconds(700));
  start_size_probe(t, start, server.url("/a/index.m3u8"), {}, t0 + milliseconds(1300));
  EXPECT_EQ(size_probe_text(t), "Video stream: the size is shown once the download starts");
  EXPECT_FALSE(t.running);
  // Clearing the field goes back to nothing shown.
  start_size_probe(t, start, "", {}, t0 + milliseconds(1400));
  start_size_probe(t, start, "", {}, t0 + milliseconds(2000));
  EXPECT_EQ(size_probe_text(t), "");
  EXPECT_EQ(server.request_count(), 1u);
}

// A probe whose link changed, or whose form went, is stopped where it waits: its
// server's HEAD is held far past the probe's own limits, and the probe never goes on
// to the one-byte GET it would send once that HEAD timed out.
TEST(SizeProbeStep, AProbeLeftBehindStopsAndItsFindingIsDropped) {
  HttpTestServer server;
  server.on("/held.bin", [](const RecordedRequest&) {
    Reply r;
    r.body = "held";
    r.delay = milliseconds(30'000);
    return r;
  });
  server.on("/new.bin", [](const RecordedRequest&) {
    Reply r;
    r.body = std::string(2048, 'n');
    return r;
  });
  SizeProbeRuntime probes;
  const ProbeStarter start = probes.starter();
  const auto t0 = Clock::now();
  auto gets_of_held = [&] {
    std::size_t n = 0;
    for (const auto& r : server.requests()) n += r.path == "/held.bin" && r.method == "GET";
    return n;
  };
  {
    SizeProbeTracker t;
    start_size_probe(t, start, server.url("/held.bin"), {}, t0);
    start_size_probe(t, start, server.url("/held.bin"), {}, t0 + milliseconds(501));
    ASSERT_TRUE(server.wait_for_requests(1, std::chrono::seconds(10)));
    start_size_probe(t, start, server.url("/new.bin"), {}, t0 + milliseconds(600));
    start_size_probe(t, start, server.url("/new.bin"), {}, t0 + milliseconds(1200));
    EXPECT_TRUE(wendrill_test::eventually([&] { return take_size_probe(t); }, std::chrono::seconds(10)));
    EXPECT_EQ(size_probe_text(t), "Size: 2.0 KB");
    EXPECT_TRUE(wendrill_test::eventually([&] { return probes.running() == 0; }, std::chrono::seconds(20)));
    EXPECT_EQ(size_probe_text(t), "Size: 2.0 KB");

    // The form goes while its probe waits.
    server.clear_requests();
    start_size_probe(t, start, server.url("/held.bin"), {}, t0 + milliseconds(1300));
    start_size_probe(t, start, server.url("/held.bin"), {}, t0 + milliseconds(1900));
    ASSERT_TRUE(server.wait_for_requests(1, std::chrono::seconds(10)));
    EXPECT_EQ(probes.running(), 1u);
  }
  EXPECT_TRUE(wendrill_test::eventually([&] { return probes.running() == 0; }, std::chrono::seconds(20)));
  EXPECT_EQ(gets_of_held(), 0u);
}

// The download window probes in its own process, with a client of its own: like the
// engine's, it refuses the program's API under every spelling of its address, and sends it
// nothing; another server on loopback is probed as before.
TEST(OwnApi, TheDownloadWindowsSizeProbeSendsTheApiNothing) {
  HttpTestServer api;  // stands in for the program's API
  api.on_any([](const RecordedRequest&) {
    Reply r;
    r.body = "the API's own job list";
    return r;
  });
  HttpTestServer web;
  web.on("/f.bin", [](const RecordedRequest&) {
    Reply r;
    r.body = std::string(512, 'x');
    return r;
  });
  const std::string port = std::to_string(api.port());
  SizeProbeRuntime probes(own_api_address("http://127.0.0.1:" + port));
  const ProbeStarter start = probes.starter();
  auto finding = [&](const std::string& link) {
    ProbeRun run = start(link, {});
    EXPECT_TRUE(wendrill_test::eventually([&] { return run.ended(); }, std::chrono::seconds(20))) << link;
    return run.take();
  };
  for (const char* host : {"127.0.0.1", "127.1", "0", "2130706433", "[::ffff:127.0.0.1]"}) {
    EXPECT_EQ(finding("http://" + std::string(host) + ":" + port + "/api/downloads"), SizeProbe{size_probe::Unknown{}})
        << host;
  }
  EXPECT_EQ(api.request_count(), 0u);
  EXPECT_EQ(finding(web.url("/f.bin")), SizeProbe{size_probe::Known{512}});
}

// The API's address as the window knows it; only an address and a port name one.
TEST(OwnApi, TheDownloadWindowReadsTheApisAddressFromItsBase) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"http://127.0.0.1:4173", "127.0.0.1:4173"},
      {"http://[::1]:4173", "[::1]:4173"},
      {"http://0.0.0.0:9000", "0.0.0.0:9000"},
      {"http://localhost:4173", ""},
      {"http://127.0.0.1", ""},
      {"http://127.0.0.1:70000", ""},
      {"http://127.0.0.1:41x", ""},
  };
  for (const auto& [base, text] : cases) {
    const auto own = own_api_address(base);
    EXPECT_EQ(own ? own->text() : std::string(), text) << base;
  }
}

TEST(SizeProbeText, ForEveryState) {
  EXPECT_EQ(size_probe_text(SizeProbe{size_probe::Known{0}}), "Size: 0 B");
  EXPECT_EQ(size_probe_text(SizeProbe{size_probe::Known{1536}}), "Size: 1.5 KB");
  EXPECT_EQ(size_probe_text(SizeProbe{size_probe::Known{1 << 20}}), "Size: 1.0 MB");
  EXPECT_EQ(size_probe_text(SizeProbe{size_probe::Stream{}}),
            "Video stream: the size is shown once the download starts");
  EXPECT_EQ(size_probe_text(SizeProbe{size_probe::Unknown{}}), "The server does not say how big this file is");
}

// Probes run to their end on a runtime of the test's own, with a client like the engine's.
struct ProbeNow {
  wendrill_core::Runtime runtime{wendrill_core::RuntimeOptions{1, 1}};
  wendrill_core::HttpClient client = *wendrill_core::HttpClient::build(wendrill_core::engine_client_options());

  SizeProbe operator()(const std::string& link, const ProbeHeaders& headers,
                       milliseconds per_request = std::chrono::seconds(8)) {
    return wendrill_core::block_on(runtime.handle(), probe_link_size(client, link, headers, per_request));
  }
};

Reply head_refused(const RecordedRequest& req, Reply get) {
  if (req.method == "HEAD") return Reply{405};
  return get;
}

TEST(ProbeLinkSize, AnswersOfTheServer) {
  HttpTestServer server;
  ProbeNow probe_now;
  server.on("/ok", [](const RecordedRequest&) {
    Reply r;
    r.body = std::string(5000, 'a');
    return r;
  });
  server.on("/hls-type",
            [](const RecordedRequest&) { return Reply{200}.header("Content-Type", "application/VND.Apple.MPEGURL"); });
  server.on("/ranged", [](const RecordedRequest& q) {
    Reply get{206};
    get.body = "a";
    get.header("Content-Range", "bytes 0-0/7340032");
    return head_refused(q, get);
  });
  server.on("/whole", [](const RecordedRequest& q) {
    Reply get{200};
    get.body = std::string(5000, 'b');
    return head_refused(q, get);
  });
  server.on("/star", [](const RecordedRequest& q) {
    Reply get{206};
    get.body = "a";
    get.header("Content-Range", "bytes 0-0/*");
    return head_refused(q, get);
  });
  server.on("/unsatisfiable", [](const RecordedRequest& q) {
    return head_refused(q, Reply{416}.header("Content-Range", "bytes */5000"));
  });
  server.on("/empty-head", [](const RecordedRequest& q) {
    if (q.method == "HEAD") return Reply{200};  // Content-Length: 0
    Reply get{206};
    get.body = "a";
    get.header("Content-Range", "bytes 0-0/+42");
    return get;
  });
  server.on("/get-type", [](const RecordedRequest& q) {
    Reply get{200};
    get.body = "#";
    get.header("Content-Type", "application/x-mpegurl");
    return head_refused(q, get);
  });
  struct Case {
    std::string path;
    SizeProbe expected;
  };
  const std::vector<Case> cases = {
      {"/ok", size_probe::Known{5000}},
      {"/hls-type", size_probe::Stream{}},
      {"/ranged", size_probe::Known{7340032}},
      {"/whole", size_probe::Known{5000}},
      {"/star", size_probe::Unknown{}},
      {"/unsatisfiable", size_probe::Known{5000}},
      {"/empty-head", size_probe::Known{42}},
      {"/get-type", size_probe::Unknown{}},  // one byte, and only HEAD can tell a stream
      {"/missing", size_probe::Unknown{}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(probe_now(server.url(c.path), {}), c.expected) << c.path;
  }
  const auto reqs = server.requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs[0].header("User-Agent"), "Wendrill/1.0");
  for (const auto& r : reqs) {
    if (r.method == "GET") {
      EXPECT_EQ(r.header("Range"), "bytes=0-0") << r.path;
    }
  }
}

TEST(ProbeLinkSize, StreamsByNameHeadersAndTimeOuts) {
  HttpTestServer server;
  ProbeNow probe_now;
  server.on_any([](const RecordedRequest&) {
    Reply r;
    r.body = "abc";
    return r;
  });
  // A playlist by name is never asked.
  EXPECT_EQ(probe_now(server.url("/live/INDEX.M3U8?token=1#x"), {}), SizeProbe{size_probe::Stream{}});
  EXPECT_EQ(server.request_count(), 0u);
  EXPECT_EQ(probe_now(server.url("/a.m3u8.zip"), {}), SizeProbe{size_probe::Known{3}});

  // The form's headers go with both requests; a bad one stops both.
  server.clear_requests();
  server.on("/refused-head", [](const RecordedRequest& q) {
    Reply r{q.method == "HEAD" ? 403 : 200};
    r.body = "abcd";
    return r;
  });
  const ProbeHeaders headers = {{"Referer", "https://page.test/"}, {"User-Agent", "Browser/9"}};
  EXPECT_EQ(probe_now(server.url("/refused-head"), headers), SizeProbe{size_probe::Known{4}});
  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  for (const auto& r : reqs) {
    EXPECT_EQ(r.header("Referer"), "https://page.test/");
    EXPECT_EQ(r.header("User-Agent"), "Browser/9");  // the form's own, alone
  }
  server.clear_requests();
  EXPECT_EQ(probe_now(server.url("/x"), {{"X-Bad", "a\r\nInjected: 1"}}), SizeProbe{size_probe::Unknown{}});
  EXPECT_EQ(server.request_count(), 0u);
  EXPECT_EQ(probe_now("https://", {}), SizeProbe{size_probe::Unknown{}});

  // A server that never answers: each request ends at its limit.
  server.on("/slow", [](const RecordedRequest&) {
    Reply r;
    r.delay = milliseconds(60000);
    return r;
  });
  const auto t0 = Clock::now();
  EXPECT_EQ(probe_now(server.url("/slow"), {}, milliseconds(300)), SizeProbe{size_probe::Unknown{}});
  // Far from both the limit and the answer, so a busy machine cannot blur the two.
  EXPECT_LT(Clock::now() - t0, milliseconds(10000));
}

}  // namespace

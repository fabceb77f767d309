// The link size probe: when a typed link is acted on, and what a server's
// answers make of it (loopback test server).
#include "window/size_probe.h"

#include <gtest/gtest.h>

#include <thread>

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

TEST(SizeProbeStep, StartSetsCheckingAndTheThreadLeavesTheFinding) {
  HttpTestServer server;
  server.on("/f.bin", [](const RecordedRequest&) {
    Reply r;
    r.body = std::string(512, 'x');
    return r;
  });
  SizeProbeTracker t;
  std::atomic<int> repaints{0};
  int soon = 0;
  const ProbeRepaint repaint{[&] { ++soon; }, [&] { ++repaints; }};
  const auto t0 = Clock::now();
  start_size_probe(t, repaint, server.url("/f.bin"), {}, t0);
  EXPECT_EQ(soon, 1);
  EXPECT_EQ(size_probe_text(*t.slot), "");
  start_size_probe(t, repaint, server.url("/f.bin"), {}, t0 + milliseconds(600));
  EXPECT_EQ(size_probe_text(*t.slot), "Checking size...");
  EXPECT_TRUE(wendrill_test::eventually([&] { return repaints > 0; }, std::chrono::seconds(10)));
  EXPECT_EQ(size_probe_text(*t.slot), "Size: 512 B");
  // Clearing the field goes back to nothing shown.
  start_size_probe(t, repaint, "", {}, t0 + milliseconds(700));
  start_size_probe(t, repaint, "", {}, t0 + milliseconds(1300));
  EXPECT_EQ(size_probe_text(*t.slot), "");
}

TEST(SizeProbeSlot, OnlyTheCurrentLinksFindingLands) {
  SizeProbeSlot slot;
  const std::uint64_t older = slot.begin(size_probe::Checking{});
  const std::uint64_t newer = slot.begin(size_probe::Checking{});
  EXPECT_FALSE(slot.finish(older, size_probe::Known{5}));  // the field holds another link now
  EXPECT_EQ(size_probe_text(slot), "Checking size...");
  EXPECT_TRUE(slot.finish(newer, size_probe::Known{7}));
  EXPECT_EQ(size_probe_text(slot), "Size: 7 B");
  slot.begin(size_probe::Idle{});  // the field emptied: a late finding stays away
  EXPECT_FALSE(slot.finish(newer, size_probe::Unknown{}));
  EXPECT_EQ(size_probe_text(slot), "");
}

TEST(SizeProbeText, ForEveryState) {
  EXPECT_EQ(size_probe_text(SizeProbe{size_probe::Known{0}}), "Size: 0 B");
  EXPECT_EQ(size_probe_text(SizeProbe{size_probe::Known{1536}}), "Size: 1.5 KB");
  EXPECT_EQ(size_probe_text(SizeProbe{size_probe::Known{1 << 20}}), "Size: 1.0 MB");
  EXPECT_EQ(size_probe_text(SizeProbe{size_probe::Stream{}}),
            "Video stream: the size is shown once the download starts");
  EXPECT_EQ(size_probe_text(SizeProbe{size_probe::Unknown{}}), "The server does not say how big this file is");
}

Reply head_refused(const RecordedRequest& req, Reply get) {
  if (req.method == "HEAD") return Reply{405};
  return get;
}

TEST(ProbeLinkSize, AnswersOfTheServer) {
  HttpTestServer server;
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
    EXPECT_EQ(probe_link_size_now(server.url(c.path), {}), c.expected) << c.path;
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
  server.on_any([](const RecordedRequest&) {
    Reply r;
    r.body = "abc";
    return r;
  });
  // A playlist by name is never asked.
  EXPECT_EQ(probe_link_size_now(server.url("/live/INDEX.M3U8?token=1#x"), {}), SizeProbe{size_probe::Stream{}});
  EXPECT_EQ(server.request_count(), 0u);
  EXPECT_EQ(probe_link_size_now(server.url("/a.m3u8.zip"), {}), SizeProbe{size_probe::Known{3}});

  // The form's headers go with both requests; a bad one stops both.
  server.clear_requests();
  server.on("/refused-head", [](const RecordedRequest& q) {
    Reply r{q.method == "HEAD" ? 403 : 200};
    r.body = "abcd";
    return r;
  });
  const ProbeHeaders headers = {{"Referer", "https://page.test/"}, {"User-Agent", "Browser/9"}};
  EXPECT_EQ(probe_link_size_now(server.url("/refused-head"), headers), SizeProbe{size_probe::Known{4}});
  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  for (const auto& r : reqs) EXPECT_EQ(r.header("Referer"), "https://page.test/");
  server.clear_requests();
  EXPECT_EQ(probe_link_size_now(server.url("/x"), {{"X-Bad", "a\r\nInjected: 1"}}), SizeProbe{size_probe::Unknown{}});
  EXPECT_EQ(server.request_count(), 0u);
  EXPECT_EQ(probe_link_size_now("https://", {}), SizeProbe{size_probe::Unknown{}});

  // A server that never answers: each request ends at its limit.
  server.on("/slow", [](const RecordedRequest&) {
    Reply r;
    r.delay = milliseconds(5000);
    return r;
  });
  const auto t0 = Clock::now();
  EXPECT_EQ(probe_link_size_now(server.url("/slow"), {}, milliseconds(300)), SizeProbe{size_probe::Unknown{}});
  EXPECT_LT(Clock::now() - t0, milliseconds(3000));
}

}  // namespace

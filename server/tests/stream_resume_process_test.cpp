// A stream whose program was killed (SIGKILL) in the middle of it: after a restart and a
// resume only the segments its stored table does not count as done are fetched again,
// and that table reached the store while the stream ran.
#include <signal.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <set>

#include "store/store.h"
#include "support/eventually.h"
#include "support/http_test_server.h"
#include "support/programs.h"
#include "support/temp_dir.h"
#include "support/wendrill_process.h"
#include "support/xvfb.h"

namespace wendrill {
namespace {

using wendrill_test::eventually;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
namespace wc = wendrill_core;

constexpr int kSegments = 60;

// The stored segment table of the only job in the database.
std::optional<wc::DownloadJob> stored_job(const fs::path& db) {
  auto store = open_store(db);
  if (!store) return std::nullopt;
  auto jobs = load_jobs(*store);
  if (!jobs || jobs->size() != 1) return std::nullopt;
  return jobs->front();
}

std::set<std::size_t> done_segments(const wc::DownloadJob& job) {
  std::set<std::size_t> done;
  for (std::size_t i = 0; i < job.chunks.size(); ++i) {
    const auto& c = job.chunks[i];
    if (c.written >= c.end - c.start + 1) done.insert(i);
  }
  return done;
}

// Segment numbers asked for from request `from` on ("/s/seg12.ts" is 12).
std::vector<std::size_t> segment_requests(const wendrill_test::HttpTestServer& server, std::size_t from) {
  std::vector<std::size_t> out;
  const auto requests = server.requests();
  for (std::size_t i = from; i < requests.size(); ++i) {
    const auto at = requests[i].path.find("/seg");
    if (at != std::string::npos) out.push_back(std::stoul(requests[i].path.substr(at + 4)));
  }
  return out;
}

TEST(StreamResumeProcess, KilledMidStreamFetchesOnlyWhatTheStoreLacks) {
  wendrill_test::Xvfb x;
  if (!x.ok()) GTEST_SKIP() << "no Xvfb: " << x.error();
  wendrill_test::TempDir dir;
  const fs::path www = dir / "www";
  fs::create_directories(www / "s");
  auto made = wendrill_test::run_program({"ffmpeg",
                                          "-nostdin",
                                          "-hide_banner",
                                          "-v",
                                          "error",
                                          "-y",
                                          "-f",
                                          "lavfi",
                                          "-i",
                                          "testsrc=size=64x48:rate=10",
                                          "-t",
                                          std::to_string(kSegments),
                                          "-c:v",
                                          "libx264",
                                          "-g",
                                          "10",
                                          "-pix_fmt",
                                          "yuv420p",
                                          "-f",
                                          "hls",
                                          "-hls_time",
                                          "1",
                                          "-hls_playlist_type",
                                          "vod",
                                          "-hls_segment_filename",
                                          (www / "s/seg%d.ts").string(),
                                          (www / "s/index.m3u8").string()});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  // Our own server: every segment comes slowly, so the stream is still running when the
  // program dies; it records each request as it arrives.
  wendrill_test::HttpTestServer server;
  server.on_any([www](const wendrill_test::RecordedRequest& r) {
    wendrill_test::Reply reply = wendrill_test::file_reply(www, r);
    if (!r.path.ends_with(".m3u8")) reply.throttle_bps = 3000;
    return reply;
  });
  // Both runs share the folders and the port: the second is the first one restarted.
  const wendrill_test::WendrillOptions options{
      .home = dir.path(), .display = x.display(), .port = wendrill_test::free_tcp_port()};
  const fs::path db = dir / "data/wendrill.db";

  std::string id;
  std::set<std::size_t> stored_done;
  {
    wendrill_test::WendrillProcess first(options);
    ASSERT_TRUE(first.started());
    ASSERT_TRUE(first.serving(30s)) << first.out();
    auto added = first.request("POST", "/api/downloads", nlohmann::json{{"url", server.url("/s/index.m3u8")}}.dump());
    ASSERT_EQ(added.status, 200) << added.body;
    id = nlohmann::json::parse(added.body)["id"].get<std::string>();
    // Killed once the store holds a good part of the table, long before the end.
    ASSERT_TRUE(eventually(
        [&] {
          auto job = stored_job(db);
          return job && done_segments(*job).size() >= 10;
        },
        60s))
        << first.out();
    first.signal(SIGKILL);
    ASSERT_EQ(first.wait_exit(30s), -1);
  }
  auto at_kill = stored_job(db);
  ASSERT_TRUE(at_kill);
  stored_done = done_segments(*at_kill);
  ASSERT_LT(stored_done.size(), static_cast<std::size_t>(kSegments)) << "the stream ended before the kill";
  const std::size_t before_restart = server.request_count();

  wendrill_test::WendrillProcess second(options);
  ASSERT_TRUE(second.started());
  ASSERT_TRUE(second.serving(30s)) << second.out();
  auto resumed = second.request("POST", "/api/downloads/" + id + "/resume");
  ASSERT_EQ(resumed.status, 200) << resumed.body;
  std::string status;
  ASSERT_TRUE(eventually(
      [&] {
        auto got = second.request("GET", "/api/downloads/" + id);
        if (got.status != 200) return false;
        status = nlohmann::json::parse(got.body)["status"].get<std::string>();
        return status == "completed" || status == "failed";
      },
      120s));
  EXPECT_EQ(status, "completed") << second.request("GET", "/api/downloads/" + id).body;
  second.signal(SIGKILL);
  ASSERT_EQ(second.wait_exit(30s), -1);

  // Every segment the store did not count as done, once; none that it did.
  const auto fetched = segment_requests(server, before_restart);
  const std::multiset<std::size_t> after(fetched.begin(), fetched.end());
  for (std::size_t s = 0; s < static_cast<std::size_t>(kSegments); ++s) {
    EXPECT_EQ(after.count(s), stored_done.contains(s) ? 0u : 1u) << "segment " << s;
  }
}

}  // namespace
}  // namespace wendrill

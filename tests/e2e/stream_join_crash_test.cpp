// A stream whose program is killed (SIGKILL) while its file is repackaged into MP4: the
// next run finishes what the kill left, from the job's own files. One MP4 in the end,
// none beside it, nothing left of the work, and no segment fetched a second time.
#include <signal.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>

#include "support/hls_fixtures.h"
#include "support/http_test_server.h"
#include "support/programs.h"
#include "support/temp_dir.h"
#include "support/wendrill_process.h"
#include "support/xvfb.h"

namespace wendrill {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

std::size_t segment_requests(const wendrill_test::HttpTestServer& server, std::size_t from) {
  std::size_t n = 0;
  const auto requests = server.requests();
  for (std::size_t i = from; i < requests.size(); ++i) n += requests[i].path.ends_with(".ts");
  return n;
}

struct KillPoint {
  const char* name;
  std::string work;  // what the fake ffmpeg does before it waits to be killed
};

TEST(StreamJoinCrash, AKillWhileRepackagingIsFinishedByTheNextRun) {
  wendrill_test::Xvfb x;
  if (!x.ok()) GTEST_SKIP() << "no Xvfb: " << x.error();
  const KillPoint points[] = {
      {"with half an MP4 written", "printf partial > \"$last\"\n"},
      {"with the whole MP4 written", "/usr/bin/ffmpeg \"$@\" || exit 1\n"},
  };
  for (const auto& point : points) {
    SCOPED_TRACE(point.name);
    wendrill_test::TempDir home;
    wendrill_test::TempDir www("wendrill-hls");
    wendrill_test::make_hls_fixture(wendrill_test::HlsFixture::PlainTs, www / "s");
    wendrill_test::HttpTestServer server;
    const fs::path root = www.path();
    server.on_any([root](const wendrill_test::RecordedRequest& r) {
      const fs::path file = root / r.path.substr(1);
      std::error_code ec;
      if (!fs::is_regular_file(file, ec)) return wendrill_test::Reply{.status = 404};
      wendrill_test::Reply reply;
      reply.body = wendrill_test::read_file(file);
      if (r.path.ends_with(".m3u8")) reply.header("Content-Type", "application/vnd.apple.mpegurl");
      return reply;
    });
    // Does its part of the work, then says where it is and waits to be killed.
    wendrill_test::TempDir bin("wendrill-fakeff");
    const fs::path pid_file = bin / "pid";
    wendrill_test::write_script(bin / "ffmpeg", "#!/bin/sh\nfor a; do last=$a; done\n" + point.work + "echo $$ > " +
                                                    (bin / "pid.tmp").string() + "\n/bin/mv " +
                                                    (bin / "pid.tmp").string() + " " + pid_file.string() +
                                                    "\nexec /bin/sleep 60\n");
    std::string id;
    {
      wendrill_test::WendrillProcess first(
          {.home = home.path(), .display = x.display(), .env = {{"WENDRILL_FFMPEG", (bin / "ffmpeg").string()}}});
      ASSERT_TRUE(wendrill_test::eventually([&] { return first.request("GET", "/api/health").status == 200; }, 60s))
          << first.out() << first.err();
      auto added = first.request("POST", "/api/downloads", json{{"url", server.url("/s/index.m3u8")}}.dump());
      ASSERT_EQ(added.status, 200) << added.body;
      id = json::parse(added.body).at("id").get<std::string>();
      ASSERT_TRUE(wendrill_test::eventually(
          [&] { return fs::exists(pid_file) && !wendrill_test::read_file(pid_file).empty(); }, 60s))
          << first.out();
      first.signal(SIGKILL);
      EXPECT_TRUE(first.wait_exit(20s).has_value());
      ::kill(std::stoi(wendrill_test::read_file(pid_file)), SIGKILL);
    }
    const std::size_t before_restart = server.request_count();

    wendrill_test::WendrillProcess again(
        {.home = home.path(), .display = x.display(), .env = {{"WENDRILL_FFMPEG", "/usr/bin/ffmpeg"}}});
    ASSERT_TRUE(wendrill_test::eventually([&] { return again.request("GET", "/api/health").status == 200; }, 60s))
        << again.out() << again.err();
    auto resumed = again.request("POST", "/api/downloads/" + id + "/resume");
    ASSERT_EQ(resumed.status, 200) << resumed.body;
    json job;
    ASSERT_TRUE(wendrill_test::eventually(
        [&] {
          auto got = again.request("GET", "/api/downloads/" + id);
          if (got.status != 200) return false;
          job = json::parse(got.body);
          return job.at("status") == "completed" || job.at("status") == "failed";
        },
        60s))
        << again.out();
    EXPECT_EQ(job.at("status"), "completed") << job.dump();
    const fs::path dl = home / "dl";
    EXPECT_EQ(job.at("save_path"), (dl / "index.mp4").string());
    EXPECT_EQ(names_in(dl), std::vector<std::string>{"index.mp4"});
    EXPECT_EQ(segment_requests(server, before_restart), 0u) << "the stream was fetched again";
    auto probe = wendrill_test::run_program({"/usr/bin/ffprobe", "-v", "error", "-show_entries", "stream=codec_type",
                                             "-of", "csv=p=0", (dl / "index.mp4").string()});
    EXPECT_NE(probe.out.find("video"), std::string::npos) << probe.err;
  }
}

}  // namespace
}  // namespace wendrill

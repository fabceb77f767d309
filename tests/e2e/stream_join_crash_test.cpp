// A stream whose program is killed (SIGKILL) while its file is repackaged into MP4: the
// next run finishes what the kill left, from the job's own files. One MP4 in the end,
// none beside it, nothing left of the work, and no segment fetched a second time.
#include <signal.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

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
    server.on_any(wendrill_test::folder_handler(www.path()));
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
      ASSERT_TRUE(first.serving()) << first.out() << first.err();
      id = first.add(server.url("/s/index.m3u8"));
      ASSERT_FALSE(id.empty());
      ASSERT_TRUE(wendrill_test::eventually(
          [&] { return fs::exists(pid_file) && !wendrill_test::read_file(pid_file).empty(); }, 60s))
          << first.out();
      EXPECT_TRUE(first.kill());
      ::kill(std::stoi(wendrill_test::read_file(pid_file)), SIGKILL);
    }
    const std::size_t before_restart = server.request_count();

    wendrill_test::WendrillProcess again(
        {.home = home.path(), .display = x.display(), .env = {{"WENDRILL_FFMPEG", "/usr/bin/ffmpeg"}}});
    ASSERT_TRUE(again.serving()) << again.out() << again.err();
    auto resumed = again.request("POST", "/api/downloads/" + id + "/resume");
    ASSERT_EQ(resumed.status, 200) << resumed.body;
    const json job = again.wait_for_end(id, 60s);
    ASSERT_TRUE(wendrill_test::job_ended(job)) << job.dump() << again.out();
    EXPECT_EQ(job.at("status"), "completed") << job.dump();
    const fs::path dl = home / "dl";
    EXPECT_EQ(job.at("save_path"), (dl / "index.mp4").string());
    EXPECT_EQ(wendrill_test::names_in(dl), std::vector<std::string>{"index.mp4"});
    EXPECT_EQ(wendrill_test::requests_ending(server, ".ts", before_restart), 0u) << "the stream was fetched again";
    auto probe = wendrill_test::run_program({"/usr/bin/ffprobe", "-v", "error", "-show_entries", "stream=codec_type",
                                             "-of", "csv=p=0", (dl / "index.mp4").string()});
    EXPECT_NE(probe.out.find("video"), std::string::npos) << probe.err;
  }
}

}  // namespace
}  // namespace wendrill

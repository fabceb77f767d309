// Streams as their producers write them, through the real program: a playlist whose
// initialisation section changes midway comes out as one file with every frame of both
// parts, and playlists reached through redirects are read against the address they came
// from, on the first run and on a link refresh.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <sstream>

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
using namespace wendrill_test;

// What ffprobe reads of a file's first video stream, decoding every frame: its frame
// count, and the container's duration in seconds.
struct Probe {
  long frames = -1;
  double seconds = -1;
  std::string sizes;  // each distinct frame size, in order ("64x48 96x64")
};

Probe probe(const fs::path& file) {
  Probe p;
  auto count =
      run_program({"/usr/bin/ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                   "stream=nb_read_frames:format=duration", "-of", "default=nw=1", file.string()});
  std::istringstream lines(count.out);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("nb_read_frames=")) p.frames = std::stol(line.substr(15));
    if (line.starts_with("duration=")) p.seconds = std::stod(line.substr(9));
  }
  auto frames = run_program({"/usr/bin/ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                             "frame=width,height", "-of", "csv=p=0:s=x", file.string()});
  std::istringstream sizes(frames.out);
  std::string last;
  for (std::string line; std::getline(sizes, line);) {
    while (!line.empty() && (line.back() == 'x' || line.back() == '\r')) line.pop_back();
    if (!line.empty() && line != last) p.sizes += (p.sizes.empty() ? "" : " ") + line;
    if (!line.empty()) last = line;
  }
  return p;
}

std::vector<std::string> paths_asked(const HttpTestServer& server) {
  std::vector<std::string> out;
  for (const auto& r : server.requests()) out.push_back(r.path);
  return out;
}

class StreamPlaylists : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!x_.ok()) GTEST_SKIP() << "no Xvfb: " << x_.error();
    program_.emplace(WendrillOptions{
        .home = home_.path(), .display = x_.display(), .env = {{"WENDRILL_FFMPEG", "/usr/bin/ffmpeg"}}});
    ASSERT_TRUE(program_->serving()) << program_->out() << program_->err();
  }

  // Adds the link and waits for the end; the job as the API lists it then.
  json download(const std::string& url) {
    const std::string id = program_->add(url);
    EXPECT_FALSE(id.empty());
    return program_->wait_for_end(id, 90s);
  }

  Xvfb x_;
  TempDir home_{"wendrill-e2e-hls"};
  TempDir www_{"wendrill-hls"};
  std::optional<WendrillProcess> program_;
};

TEST_F(StreamPlaylists, TwoStreamsOfDifferentSizesBehindOnePlaylistPlayWhole) {
  const HlsStream s = make_hls_fixture(HlsFixture::Fmp4TwoSizes, www_ / "s");
  HttpTestServer server;
  server.on_any(folder_handler(www_.path()));
  const json job = download(server.url("/s/index.m3u8"));
  ASSERT_EQ(job.at("status"), "completed") << job.dump() << program_->out();
  EXPECT_EQ(job.at("segments_done"), 7);
  EXPECT_EQ(job.at("segments_total"), 7);
  const fs::path file = job.at("save_path").get<std::string>();
  EXPECT_EQ(file, program_->download_dir() / "index.mp4");
  EXPECT_EQ(names_in(program_->download_dir()), std::vector<std::string>{"index.mp4"});
  // 4 s and 3 s at 10 frames a second, each part at its own size.
  const Probe p = probe(file);
  EXPECT_EQ(p.frames, 70);
  EXPECT_NEAR(p.seconds, 7.0, 0.15);
  EXPECT_EQ(p.sizes, "64x48 96x64");
  // Each section once, each segment once.
  const auto asked = paths_asked(server);
  EXPECT_EQ(std::count(asked.begin(), asked.end(), "/s/a/init.mp4"), 1);
  EXPECT_EQ(std::count(asked.begin(), asked.end(), "/s/b/init.mp4"), 1);
  EXPECT_EQ(requests_ending(server, ".m4s"), 7u);
}

// The master playlist answers from another port after a redirect; its variants, its audio
// rendition and their segments are all on that port, where relative addresses lead.
TEST_F(StreamPlaylists, APlaylistBehindARedirectToAnotherPortComesWhole) {
  make_hls_fixture(HlsFixture::Master, www_ / "m");
  HttpTestServer origin;
  origin.on_any(folder_handler(www_.path()));
  HttpTestServer front;
  front.on("/watch/stream.m3u8", redirect_handler(origin.url("/m/master.m3u8")));
  const json job = download(front.url("/watch/stream.m3u8"));
  ASSERT_EQ(job.at("status"), "completed") << job.dump() << program_->out();
  EXPECT_EQ(paths_asked(front), std::vector<std::string>{"/watch/stream.m3u8"});
  const auto asked = paths_asked(origin);
  EXPECT_NE(std::find(asked.begin(), asked.end(), "/m/v1/index.m3u8"), asked.end());
  EXPECT_NE(std::find(asked.begin(), asked.end(), "/m/v2/index.m3u8"), asked.end());
  const fs::path file = job.at("save_path").get<std::string>();
  EXPECT_EQ(file.filename(), "stream.mp4");
  auto types = run_program(
      {"/usr/bin/ffprobe", "-v", "error", "-show_entries", "stream=codec_type", "-of", "csv=p=0", file.string()});
  EXPECT_EQ(types.out, "video\naudio\n") << types.err;
  const Probe p = probe(file);
  EXPECT_EQ(p.frames, 20);  // 2 s at 10 frames a second
  EXPECT_EQ(job.at("segments_done"), job.at("segments_total"));
}

// A job whose link stopped answering is given a fresh one that redirects: the refresh
// and the run after it read the playlist against the address it came from.
TEST_F(StreamPlaylists, AMediaPlaylistRefreshedThroughARedirectIsFetchedFromWhereItCame) {
  const HlsStream s = make_hls_fixture(HlsFixture::Fmp4, www_ / "s");
  HttpTestServer origin;
  origin.on_any(folder_handler(www_.path()));
  // The old link still gives the playlist, but none of its parts any more.
  HttpTestServer old_site;
  const std::string playlist = read_file(s.playlist);
  old_site.on("/s/index.m3u8", status_handler(200, playlist, {{"Content-Type", "application/vnd.apple.mpegurl"}}));
  old_site.on("/fresh", redirect_handler(origin.url("/s/index.m3u8"), 307));
  const json failed = download(old_site.url("/s/index.m3u8"));
  ASSERT_EQ(failed.at("status"), "failed") << failed.dump();
  const std::string id = failed.at("id");

  const auto refreshed =
      program_->request("POST", "/api/downloads/" + id + "/refresh", json{{"url", old_site.url("/fresh")}}.dump());
  ASSERT_EQ(refreshed.status, 200) << refreshed.body;
  const json job = program_->wait_for_end(id, 90s);
  ASSERT_EQ(job.at("status"), "completed") << job.dump() << program_->out();
  // The parts came from where the playlist did, and none was asked of the old site again.
  std::size_t parts_at_old_site = 0;
  for (const auto& path : paths_asked(old_site)) parts_at_old_site += path.ends_with(".m4s") ? 1 : 0;
  EXPECT_EQ(parts_at_old_site, 0u);
  std::string expected = read_file(s.dir / "init.mp4");
  for (const auto& name : {"seg0.m4s", "seg1.m4s", "seg2.m4s"}) expected += read_file(s.dir / name);
  EXPECT_EQ(job.at("segments_total"), 3);
  EXPECT_TRUE(read_file(job.at("save_path").get<std::string>()) == expected) << "the file is not the stream's parts";
}

}  // namespace
}  // namespace wendrill

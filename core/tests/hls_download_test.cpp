// Whole stream downloads through the engine: ffmpeg-made fixtures served by nginx and
// by the programmable server for faults, with no ffmpeg, the real one, or fakes.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <sstream>

#include <cstdlib>
#include <map>

#include "base/log.h"
#include "engine/engine_settings.h"
#include "job/job_ops.h"
#include "job/link_refresh.h"
#include "hls/playlist.h"
#include "runtime/task.h"
#include "support/engine_harness.h"
#include "support/eventually.h"
#include "support/ffmpeg_choice.h"
#include "support/log_capture.h"
#include "support/hls_fixtures.h"
#include "support/http_test_server.h"
#include "support/nginx_fixture.h"
#include "support/programs.h"
#include "support/temp_dir.h"

using namespace wendrill_core;
using namespace wendrill_test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

DownloadJob run_to_end(EngineHarness& h, const std::string& url, std::chrono::milliseconds timeout = 30s) {
  NewDownload r;
  r.url = url;
  auto job = h.create(r);
  return h.wait_for(job.id, finished, timeout, "the end of the download");
}

// The bytes a media playlist stands for, read from the fixture's files: ranges cut out,
// AES segments decrypted by openssl with the IVs the playlist names.
std::string expected_track(const fs::path& playlist, const std::vector<std::uint8_t>& key = {}) {
  const fs::path dir = playlist.parent_path();
  const std::string base = "http://fixture.test/";
  auto parsed = parse_playlist(read_file(playlist), *Url::parse(base + playlist.filename().string()));
  EXPECT_TRUE(parsed) << error_message(parsed.error());
  const auto& media = std::get<MediaPlaylist>(*parsed);
  auto local = [&](const Url& u) { return dir / u.str().substr(base.size()); };
  auto cut = [&](const Url& u, const std::optional<ByteRange>& r) {
    std::string all = read_file(local(u));
    return r ? all.substr(r->offset, r->length) : all;
  };
  std::string out;
  for (const auto& s : media.segments) {
    if (s.init && &s == &media.segments.front()) out += cut(media.inits[*s.init].uri, media.inits[*s.init].byte_range);
    std::string bytes = cut(s.uri, s.byte_range);
    if (s.key) {
      EXPECT_TRUE(s.key->iv) << "the expected bytes need the IVs in the playlist";
      const fs::path tmp = dir / "cipher.tmp";
      write_file(tmp, bytes);
      auto r =
          run_program({"/usr/bin/openssl", "aes-128-cbc", "-d", "-K", hex_of(key), "-iv",
                       hex_of(std::vector<std::uint8_t>(s.key->iv->begin(), s.key->iv->end())), "-in", tmp.string()});
      EXPECT_EQ(r.exit_code, 0) << r.err;
      bytes = r.out;
    }
    out += bytes;
  }
  return out;
}

std::unique_ptr<NginxServer> serve(const fs::path& root) { return start_nginx({.root = root}); }

// ffprobe's stream types of a file ("video", "audio"), in order.
// The codec type of each stream, in index order. ffprobe lists a transport stream's
// streams twice (under its program and on their own), so each index counts once.
std::vector<std::string> stream_types(const fs::path& file) {
  auto r = run_program(
      {"/usr/bin/ffprobe", "-v", "error", "-show_entries", "stream=index,codec_type", "-of", "csv=p=0", file.string()});
  std::map<int, std::string> by_index;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto comma = line.find(',');
    if (comma == std::string::npos) continue;
    by_index.emplace(std::stoi(line.substr(0, comma)), line.substr(comma + 1));
  }
  std::vector<std::string> out;
  for (auto& [index, type] : by_index) out.push_back(type);
  return out;
}

std::string rel(const fs::path& root, const fs::path& p) { return "/" + fs::relative(p, root).string(); }

// ---- every fixture, joined without ffmpeg ------------------------------------------

class StreamFixtures : public ::testing::TestWithParam<HlsFixture> {};

TEST_P(StreamFixtures, JoinedBytesEqualTheTracks) {
  WENDRILL_REQUIRE_NGINX();
  TempDir www("wendrill-hls");
  const HlsStream s = make_hls_fixture(GetParam(), www / "s");
  const fs::path truth = GetParam() == HlsFixture::AesRekey ? s.dir / "index.ffmpeg.m3u8" : s.playlist;
  const std::string expected = expected_track(truth, s.key);
  auto nginx = serve(www.path());
  FfmpegChoice none = FfmpegChoice::none();
  EngineHarness h(4, 1);
  const DownloadJob j = run_to_end(h, nginx->url(rel(www.path(), s.playlist)));
  ASSERT_EQ(j.status, JobStatus::Completed) << describe(j);
  const bool fmp4 = GetParam() == HlsFixture::Fmp4 || GetParam() == HlsFixture::SingleFileFmp4;
  EXPECT_EQ(j.filename, fmp4 ? "index.mp4" : "index.ts");
  EXPECT_EQ(fs::path(j.save_path), h.download_dir() / j.filename);
  EXPECT_TRUE(read_file(j.save_path) == expected) << "the joined file differs from the tracks";
  EXPECT_EQ(j.total_bytes, expected.size());
  EXPECT_EQ(j.segments_done, j.segments_total);
  EXPECT_GT(j.segments_total, 1u);
  EXPECT_FALSE(fs::exists(j.save_path + ".parts"));
  EXPECT_FALSE(j.note);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, StreamFixtures,
                         ::testing::Values(HlsFixture::PlainTs, HlsFixture::AesOneKey, HlsFixture::AesRekey,
                                           HlsFixture::Fmp4, HlsFixture::SingleFileTs, HlsFixture::SingleFileFmp4));

// Bytes alone cannot join parts that each follow their own initialisation section: with no
// ffmpeg to join them the job fails saying so, and the fetched parts stay for a later run.
TEST(StreamSections, AChangingSectionWithoutFfmpegFailsAndKeepsTheParts) {
  WENDRILL_REQUIRE_NGINX();
  TempDir www("wendrill-hls");
  const HlsStream s = make_hls_fixture(HlsFixture::Fmp4TwoSizes, www / "s");
  auto nginx = serve(www.path());
  FfmpegChoice none = FfmpegChoice::none();
  EngineHarness h;
  const DownloadJob j = run_to_end(h, nginx->url(rel(www.path(), s.playlist)));
  ASSERT_EQ(j.status, JobStatus::Failed) << describe(j);
  EXPECT_EQ(j.error,
            "this stream changes its initialisation section midway; joining it needs ffmpeg, which was not found");
  EXPECT_EQ(j.segments_done, 7u);
  const fs::path work = h.download_dir() / "index.mp4.parts";
  EXPECT_EQ(read_file(work / "init_0"), read_file(s.dir / "a" / "init.mp4"));
  EXPECT_EQ(read_file(work / "init_0_1"), read_file(s.dir / "b" / "init.mp4"));
  EXPECT_FALSE(fs::exists(h.download_dir() / "index.mp4"));
}

// ---- master playlists and ffmpeg ---------------------------------------------------

struct MasterSetup {
  TempDir www{"wendrill-hls"};
  HlsStream s = make_hls_fixture(HlsFixture::Master, www / "m");
  std::unique_ptr<NginxServer> nginx = serve(www.path());
  std::string url() const { return nginx->url(rel(www.path(), s.playlist)); }
};

TEST(StreamMaster, WithoutFfmpegKeepsTheSoundBesideTheVideo) {
  WENDRILL_REQUIRE_NGINX();
  MasterSetup m;
  // v1 has the higher bandwidth; the audio group's default rendition is in v2.
  const std::string video = expected_track(m.s.dir / "v1" / "index.m3u8");
  const std::string audio = expected_track(m.s.dir / "v2" / "index.m3u8");
  FfmpegChoice none = FfmpegChoice::none();
  EngineHarness h;
  const DownloadJob j = run_to_end(h, m.url());
  ASSERT_EQ(j.status, JobStatus::Completed) << describe(j);
  EXPECT_EQ(j.filename, "master.ts");
  EXPECT_TRUE(read_file(h.download_dir() / "master.ts") == video);
  EXPECT_TRUE(read_file(h.download_dir() / "master.audio.ts") == audio);
  EXPECT_EQ(j.note,
            "This video keeps its sound in a separate file (master.audio.ts). Install ffmpeg to join them "
            "automatically.");
}

TEST(StreamMaster, FfmpegMergesVideoAndAudioIntoOneMp4) {
  WENDRILL_REQUIRE_NGINX();
  MasterSetup m;
  FfmpegChoice real = FfmpegChoice::program("/usr/bin/ffmpeg");
  EngineHarness h;
  const DownloadJob j = run_to_end(h, m.url());
  ASSERT_EQ(j.status, JobStatus::Completed) << describe(j);
  EXPECT_EQ(j.filename, "master.mp4");
  EXPECT_EQ(stream_types(j.save_path), (std::vector<std::string>{"video", "audio"}));
  EXPECT_EQ(j.total_bytes, fs::file_size(j.save_path));
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(h.download_dir())) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"master.mp4"});
  EXPECT_FALSE(j.note);
}

// The group's default rendition has no playlist: its sound is inside the variant, and the
// described-audio rendition beside it must not be fetched or merged over it.
TEST(StreamMaster, ADefaultRenditionWithoutUriKeepsTheVariantsOwnSound) {
  WENDRILL_REQUIRE_NGINX();
  TempDir www{"wendrill-hls"};
  const HlsStream s = make_hls_fixture(HlsFixture::MuxedAudio, www / "m");
  auto nginx = serve(www.path());
  const std::string variant = expected_track(s.dir / "v" / "index.m3u8");
  FfmpegChoice none = FfmpegChoice::none();
  EngineHarness h;
  const DownloadJob j = run_to_end(h, nginx->url(rel(www.path(), s.playlist)));
  ASSERT_EQ(j.status, JobStatus::Completed) << describe(j);
  EXPECT_EQ(j.filename, "master.ts");
  EXPECT_TRUE(read_file(j.save_path) == variant) << "the file is not the variant alone";
  EXPECT_EQ(stream_types(j.save_path), (std::vector<std::string>{"video", "audio"}));
  EXPECT_FALSE(j.note);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(h.download_dir())) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"master.ts"});
  for (const auto& entry : nginx->access_log()) {
    EXPECT_EQ(entry.request_line.find("/ad/"), std::string::npos) << entry.request_line;
  }
}

TEST(StreamMaster, FailingFfmpegLeavesBothFilesAndTheNote) {
  WENDRILL_REQUIRE_NGINX();
  MasterSetup m;
  TempDir bin("wendrill-fakeff");
  write_script(bin / "ffmpeg", "#!/bin/sh\nfor a; do last=$a; done\necho partial > \"$last\"\nexit 1\n");
  FfmpegChoice fake = FfmpegChoice::program(bin / "ffmpeg");
  EngineHarness h;
  const DownloadJob j = run_to_end(h, m.url());
  ASSERT_EQ(j.status, JobStatus::Completed) << describe(j);
  EXPECT_EQ(j.filename, "master.ts");
  EXPECT_EQ(j.note, "Could not merge the audio track; it is saved next to the video.");
  EXPECT_TRUE(fs::exists(h.download_dir() / "master.ts.audio.tmp"));
  EXPECT_FALSE(fs::exists(h.download_dir() / "master.merged.mp4")) << "a failed merge leaves no output";
}

TEST(StreamFfmpeg, TsIsRepackagedIntoMp4) {
  WENDRILL_REQUIRE_NGINX();
  TempDir www("wendrill-hls");
  const HlsStream s = make_hls_fixture(HlsFixture::PlainTs, www / "s");
  auto nginx = serve(www.path());
  TempDir bin("wendrill-fakeff");
  // Records its arguments, then does the real work.
  write_script(bin / "ffmpeg",
               "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + (bin / "argv").string() + "\nexec /usr/bin/ffmpeg \"$@\"\n");
  FfmpegChoice fake = FfmpegChoice::program(bin / "ffmpeg");
  EngineHarness h;
  // An index.mp4 of the user's is never replaced.
  fs::create_directories(h.download_dir());
  write_file(h.download_dir() / "index.mp4", "mine");
  const DownloadJob j = run_to_end(h, nginx->url(rel(www.path(), s.playlist)));
  ASSERT_EQ(j.status, JobStatus::Completed) << describe(j);
  EXPECT_EQ(j.filename, "index (1).mp4");
  EXPECT_EQ(read_file(h.download_dir() / "index.mp4"), "mine");
  EXPECT_FALSE(fs::exists(h.download_dir() / "index.ts"));
  EXPECT_EQ(stream_types(j.save_path), std::vector<std::string>{"video"});
  // Read and written through descriptors it inherits (the joined file, and a folder made
  // for the run inside the work folder), never through a path that could be swapped.
  EXPECT_EQ(read_file(bin / "argv"),
            "-y\n-loglevel\nerror\n-i\n/proc/self/fd/3\n-c\ncopy\n-bsf:a\naac_adtstoasc\n"
            "/proc/self/fd/4/repackaged.mp4\n");
  EXPECT_FALSE(fs::exists(h.download_dir() / "index.ts.parts"));
}

// ---- faults on the programmable server -------------------------------------------

struct FaultSetup {
  explicit FaultSetup(HlsFixture kind = HlsFixture::PlainTs) : s(make_hls_fixture(kind, www / "s")) {}
  TempDir www{"wendrill-hls"};
  HlsStream s;
  HttpTestServer server;
  std::string url() const { return server.url("/s/index.m3u8"); }
};

// Address lines without #EXTINF before them (one missing, one in lower case) are
// segments all the same, and the log says the playlist lacked them.
TEST(StreamFaults, AddressesWithoutExtinfAreSegmentsAndTheLogSaysSo) {
  FaultSetup f;
  const std::string expected = expected_track(f.s.playlist);
  std::string text = read_file(f.s.playlist);
  const auto first = text.find("#EXTINF");
  ASSERT_NE(first, std::string::npos);
  text.erase(first, text.find('\n', first) + 1 - first);
  const auto second = text.find("#EXTINF");
  ASSERT_NE(second, std::string::npos);
  text.replace(second, 7, "#extinf");
  write_file(f.s.playlist, text);
  f.server.on_any(folder_handler(f.www.path()));
  LogCapture log("wendrill_core::hls");
  FfmpegChoice none = FfmpegChoice::none();
  EngineHarness h;
  const DownloadJob j = run_to_end(h, f.url());
  ASSERT_EQ(j.status, JobStatus::Completed) << describe(j);
  EXPECT_EQ(j.segments_total, 3u);
  EXPECT_TRUE(read_file(j.save_path) == expected) << "a segment is missing from the file";
  const auto warned = log.lines("playlist lists segments without #EXTINF");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_NE(warned[0].find("segments=2"), std::string::npos) << warned[0];
}

TEST(StreamFaults, ServiceUnavailableThriceThenSuccess) {
  FaultSetup f;
  const std::string expected = expected_track(f.s.playlist);
  auto failures = std::make_shared<std::atomic<int>>(0);
  const fs::path root = f.www.path();
  f.server.on_any([root, failures](const RecordedRequest& req) {
    if (req.path == "/s/seg6.ts" && failures->fetch_add(1) < 3) return Reply{.status = 503};
    return file_reply(root, req);
  });
  LogCapture log("wendrill_core::hls");
  FfmpegChoice none = FfmpegChoice::none();
  EngineHarness h;
  const DownloadJob j = run_to_end(h, f.url());
  ASSERT_EQ(j.status, JobStatus::Completed) << describe(j);
  EXPECT_TRUE(read_file(j.save_path) == expected);
  const auto retries = log.lines("segment retry");
  ASSERT_EQ(retries.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_NE(retries[i].find("segment=1 attempt=" + std::to_string(i + 1)), std::string::npos) << retries[i];
    EXPECT_NE(retries[i].find("503 Service Unavailable"), std::string::npos) << retries[i];
  }
}

TEST(StreamFaults, RefusedSegmentEndsWithExpiredAndNoRetry) {
  FaultSetup f;
  const fs::path root = f.www.path();
  f.server.on_any([root](const RecordedRequest& req) {
    if (req.path.ends_with(".ts")) return Reply{.status = 403};
    return file_reply(root, req);
  });
  LogCapture log("wendrill_core::hls");
  FfmpegChoice none = FfmpegChoice::none();
  EngineHarness h;
  const DownloadJob j = run_to_end(h, f.url());
  EXPECT_EQ(j.status, JobStatus::Failed) << describe(j);
  EXPECT_EQ(j.error, "the download link was refused (HTTP 403)");
  EXPECT_TRUE(log.lines("segment retry").empty());
}

// A segment's body that stops, or its answer's head that never comes, is a stall.
TEST(StreamFaults, StalledSegmentIsRetriedAndItsBytesTakenBack) {
  struct Case {
    const char* name;
    void (*stall)(Reply&);
  };
  const Case cases[] = {
      {"the body stops", [](Reply& r) { r.stall = Stall{.after_bytes = 100, .duration = 3000ms}; }},
      {"the head never comes", [](Reply& r) { r.delay = 1h; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FaultSetup f;
    const std::string expected = expected_track(f.s.playlist);
    auto first = std::make_shared<std::atomic<bool>>(true);
    const fs::path root = f.www.path();
    f.server.on_any([root, first, stall = c.stall](const RecordedRequest& req) {
      Reply r = file_reply(root, req);
      if (req.path == "/s/seg5.ts" && first->exchange(false)) stall(r);
      return r;
    });
    LogCapture log("wendrill_core::hls");
    FfmpegChoice none = FfmpegChoice::none();
    EngineHarness h(4, 8, 500ms);
    const DownloadJob j = run_to_end(h, f.url());
    ASSERT_EQ(j.status, JobStatus::Completed) << describe(j);
    EXPECT_TRUE(read_file(j.save_path) == expected);
    const auto retries = log.lines("segment retry");
    ASSERT_EQ(retries.size(), 1u);
    EXPECT_NE(retries[0].find("transfer stalled"), std::string::npos) << retries[0];
    // The stalled attempt's 100 bytes were not counted twice.
    EXPECT_EQ(j.downloaded_bytes, expected.size());
  }
}

TEST(StreamFaults, RangeIgnoringServerStillGivesTheRanges) {
  FaultSetup f(HlsFixture::SingleFileTs);
  const std::string expected = expected_track(f.s.playlist);
  const fs::path root = f.www.path();
  f.server.on_any([root](const RecordedRequest& req) { return file_reply(root, req, false); });
  FfmpegChoice none = FfmpegChoice::none();
  EngineHarness h;
  const DownloadJob j = run_to_end(h, f.url());
  ASSERT_EQ(j.status, JobStatus::Completed) << describe(j);
  EXPECT_TRUE(read_file(j.save_path) == expected);
  bool ranged = false;
  for (const auto& r : f.server.requests()) ranged = ranged || r.header("Range").has_value();
  EXPECT_TRUE(ranged);
}

TEST(StreamFaults, PauseAndCancelDuringResolutionStand) {
  FaultSetup f;
  const fs::path root = f.www.path();
  f.server.on_any([root](const RecordedRequest& req) {
    Reply r = file_reply(root, req);
    if (req.path == "/s/index.m3u8") r.delay = 600ms;
    return r;
  });
  FfmpegChoice none = FfmpegChoice::none();
  EngineHarness h;
  NewDownload r;
  r.url = f.url();
  const DownloadJob paused = h.create(r);
  const DownloadJob cancelled = h.create(r);
  ASSERT_TRUE(f.server.wait_for_requests(2, 5s));
  ASSERT_TRUE(pause_job(h.engine(), paused.id));
  ASSERT_TRUE(cancel_job(h.engine(), cancelled.id));
  // Past the playlist's answer and the set-up.
  h.wait_for(
      paused.id, [](const DownloadJob& j) { return j.segments_total > 0; }, 5s, "the set-up");
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(h.job(paused.id).status, JobStatus::Paused);
  EXPECT_EQ(h.job(cancelled.id).status, JobStatus::Cancelled);
  EXPECT_EQ(h.job(cancelled.id).segments_total, 0u);
  EXPECT_EQ(h.job(paused.id).segments_done, 0u);
  ASSERT_TRUE(resume_job(h.engine(), paused.id));
  EXPECT_EQ(h.wait_for_status(paused.id, JobStatus::Completed).filename, "index.ts");
}

TEST(StreamFaults, TwoJobsOfOnePlaylistNeverShareFiles) {
  WENDRILL_REQUIRE_NGINX();
  TempDir www("wendrill-hls");
  const HlsStream s = make_hls_fixture(HlsFixture::PlainTs, www / "s");
  const std::string expected = expected_track(s.playlist);
  auto nginx = serve(www.path());
  FfmpegChoice none = FfmpegChoice::none();
  EngineHarness h;
  NewDownload r;
  r.url = nginx->url("/s/index.m3u8");
  const DownloadJob a = h.create(r);
  const DownloadJob b = h.create(r);
  const DownloadJob ja = h.wait_for_status(a.id, JobStatus::Completed);
  const DownloadJob jb = h.wait_for_status(b.id, JobStatus::Completed);
  EXPECT_NE(ja.save_path, jb.save_path);
  std::set<std::string> names{ja.filename, jb.filename};
  EXPECT_EQ(names, (std::set<std::string>{"index.ts", "index (1).ts"}));
  EXPECT_TRUE(read_file(ja.save_path) == expected);
  EXPECT_TRUE(read_file(jb.save_path) == expected);
}

// Serves the stream with every segment after the first late while `slow` holds, runs it
// until that first one is done, pauses it, and ends it as the process's end would: the job
// leaves the engine. Its copy stored while it was paused, to come back from (taken before
// the removal, which cancels its task, which a slow machine may record first); none on failure.
std::optional<DownloadJob> stop_after_first_segment(FaultSetup& f, EngineHarness& h,
                                                    std::shared_ptr<std::atomic<bool>> slow) {
  f.server.on_any([root = f.www.path(), slow](const RecordedRequest& req) {
    Reply r = file_reply(root, req);
    if (req.path != "/s/seg5.ts" && req.path.ends_with(".ts") && slow->load()) r.delay = 1500ms;
    return r;
  });
  NewDownload request;
  request.url = f.url();
  const DownloadJob job = h.create(request);
  h.wait_for(
      job.id, [](const DownloadJob& j) { return j.segments_done == 1; }, 10s, "the first segment");
  EXPECT_TRUE(pause_job(h.engine(), job.id));
  auto stored = get_job(h.engine(), job.id);
  EXPECT_TRUE(stored);
  if (!stored || !h.remove(job.id, false)) return std::nullopt;
  return *stored;
}

TEST(StreamResume, SegmentTableSurvivesARestartAndDoneSegmentsAreNotFetchedAgain) {
  FaultSetup f;
  const std::string expected = expected_track(f.s.playlist);
  auto slow = std::make_shared<std::atomic<bool>>(true);
  FfmpegChoice none = FfmpegChoice::none();
  EngineHarness h(4, 1);
  const auto stored = stop_after_first_segment(f, h, slow);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->status, JobStatus::Paused);
  EXPECT_EQ(stored->chunks.size(), stored->segments_total);
  const Uuid job_id = stored->id;
  restore_job(h.engine(), *stored);
  slow->store(false);
  ASSERT_TRUE(resume_job(h.engine(), job_id));
  const DownloadJob done = h.wait_for_status(job_id, JobStatus::Completed);
  EXPECT_TRUE(read_file(done.save_path) == expected);
  std::size_t first_segment_requests = 0;
  for (const auto& req : f.server.requests()) first_segment_requests += req.path == "/s/seg5.ts";
  EXPECT_EQ(first_segment_requests, 1u);
}

TEST(StreamResume, ARunAfterTheJoinKeepsTheFinishedFile) {
  FaultSetup f;
  const std::string expected = expected_track(f.s.playlist);
  const fs::path root = f.www.path();
  f.server.on_any([root](const RecordedRequest& req) { return file_reply(root, req); });
  FfmpegChoice none = FfmpegChoice::none();
  EngineHarness h;
  const DownloadJob first = run_to_end(h, f.url());
  ASSERT_EQ(first.status, JobStatus::Completed) << describe(first);
  // As if the process had ended after joining, before the job was marked completed.
  auto last = h.remove(first.id, false);
  ASSERT_TRUE(last);
  DownloadJob stored = *last;
  stored.status = JobStatus::Paused;
  restore_job(h.engine(), stored);
  f.server.clear_requests();
  ASSERT_TRUE(resume_job(h.engine(), first.id));
  const DownloadJob again = h.wait_for_status(first.id, JobStatus::Completed);
  EXPECT_EQ(again.save_path, first.save_path);
  EXPECT_TRUE(read_file(again.save_path) == expected);
  for (const auto& req : f.server.requests()) EXPECT_FALSE(req.path.ends_with(".ts")) << req.path;
}

TEST(StreamFfmpeg, CancelStopsFfmpegAndLeavesNoOutput) {
  FaultSetup f;
  const fs::path root = f.www.path();
  f.server.on_any([root](const RecordedRequest& req) { return file_reply(root, req); });
  TempDir bin("wendrill-fakeff");
  // PATH is empty here: the script names its programs in full; the pid appears whole.
  write_script(bin / "ffmpeg", "#!/bin/sh\necho $$ > " + (bin / "pid.tmp").string() + "\n/bin/mv " +
                                   (bin / "pid.tmp").string() + " " + (bin / "pid").string() +
                                   "\nexec /bin/sleep 30\n");
  FfmpegChoice fake = FfmpegChoice::program(bin / "ffmpeg");
  EngineHarness h;
  NewDownload r;
  r.url = f.url();
  const DownloadJob job = h.create(r);
  h.wait_for(
      job.id, [&](const DownloadJob&) { return fs::exists(bin / "pid") && !read_file(bin / "pid").empty(); }, 10s,
      "ffmpeg to start");
  const int pid = std::stoi(read_file(bin / "pid"));
  ASSERT_TRUE(cancel_job(h.engine(), job.id));
  (void)eventually([&] {
    return !fs::exists("/proc/" + std::to_string(pid)) && h.job(job.id).status == JobStatus::Cancelled &&
           !fs::exists(h.download_dir() / "index.mp4");
  });
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pid))) << "ffmpeg still runs after the cancel";
  EXPECT_EQ(h.job(job.id).status, JobStatus::Cancelled);
  EXPECT_FALSE(fs::exists(h.download_dir() / "index.mp4")) << "the reserved output is removed";
  EXPECT_TRUE(fs::exists(h.download_dir() / "index.ts"));
}

// Segments served at 16 KiB/s, the stream downloaded without ffmpeg until its first bytes.
DownloadJob start_slow_stream(FaultSetup& f, EngineHarness& h) {
  const fs::path root = f.www.path();
  f.server.on_any([root](const RecordedRequest& req) {
    Reply r = file_reply(root, req);
    if (req.path.ends_with(".ts")) r.throttle_bps = 16 * 1024;
    return r;
  });
  NewDownload r;
  r.url = f.url();
  const DownloadJob job = h.create(r);
  h.wait_for(
      job.id, [](const DownloadJob& j) { return j.downloaded_bytes > 4096; }, 10s, "the first bytes");
  return job;
}

TEST(StreamPause, TransfersHoldTheirConnectionsAndGoOnAfterResume) {
  FaultSetup f;
  const std::string expected = expected_track(f.s.playlist);
  FfmpegChoice none = FfmpegChoice::none();
  EngineHarness h;
  const DownloadJob job = start_slow_stream(f, h);
  ASSERT_TRUE(pause_job(h.engine(), job.id));
  const DownloadJob held = h.wait_for(
      job.id, [](const DownloadJob& j) { return j.status == JobStatus::Paused && j.speed_bps == 0; }, 20s,
      "the pause to show");
  EXPECT_EQ(held.status, JobStatus::Paused);
  EXPECT_EQ(held.speed_bps, 0u);
  // What was already under way lands; then nothing more arrives while paused: the count
  // holds still for a second, well within the limit.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  auto bytes = held.downloaded_bytes;
  auto still_since = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - still_since < 1s && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
    const auto now = h.job(job.id).downloaded_bytes;
    if (now != bytes) {
      bytes = now;
      still_since = std::chrono::steady_clock::now();
    }
  }
  EXPECT_LT(std::chrono::steady_clock::now(), deadline) << "bytes kept arriving while paused";
  EXPECT_EQ(h.job(job.id).status, JobStatus::Paused);
  ASSERT_TRUE(resume_job(h.engine(), job.id));
  const DownloadJob done = h.wait_for_status(job.id, JobStatus::Completed);
  EXPECT_TRUE(read_file(done.save_path) == expected);
  EXPECT_GT(done.started_at.value_or(0), 0);
  std::map<std::string, int> asked;
  for (const auto& req : f.server.requests()) asked[req.path]++;
  for (const auto& [path, n] : asked) EXPECT_EQ(n, 1) << path;
}

// Paused segment transfers wait on the job's pause flag itself: the monitor and the
// segment transfers under way are parked on it. A cancel during the pause ends them, and
// nothing stays parked.
TEST(StreamPause, PausedSegmentsParkOnTheFlagAndACancelEndsThem) {
  FaultSetup f;
  FfmpegChoice none = FfmpegChoice::none();
  EngineHarness h;
  const DownloadJob job = start_slow_stream(f, h);
  auto entry = find_job_entry(h.engine(), job.id);
  ASSERT_TRUE(entry);
  const WatchSender<bool> pause = (*entry)->pause;
  ASSERT_TRUE(pause_job(h.engine(), job.id));
  EXPECT_TRUE(eventually([&] { return pause.waiting() >= 2; }, 10s))
      << "parked on the pause flag: " << pause.waiting() << " (the monitor and a segment transfer expected)";
  ASSERT_TRUE(cancel_job(h.engine(), job.id));
  EXPECT_EQ(h.wait_for(job.id, finished, 20s, "the end").status, JobStatus::Cancelled);
  EXPECT_TRUE(eventually([&] { return pause.waiting() == 0; }, 10s)) << pause.waiting() << " still parked";
}

TEST(StreamRefresh, SameLengthIsAcceptedOtherLengthRefused) {
  FaultSetup f;
  const fs::path root = f.www.path();
  f.server.on_any([root](const RecordedRequest& req) { return file_reply(root, req); });
  // The same video with its last segment cut off.
  std::string shorter = read_file(f.s.playlist);
  const auto last = shorter.rfind("#EXTINF");
  shorter = shorter.substr(0, last) + "#EXT-X-ENDLIST\n";
  write_file(f.s.dir / "short.m3u8", shorter);
  FfmpegChoice none = FfmpegChoice::none();
  EngineHarness h;
  const DownloadJob j = run_to_end(h, f.url());
  ASSERT_EQ(j.status, JobStatus::Completed) << describe(j);
  auto refused = block_on(h.runtime(), refresh_link(h.engine(), j.id, f.server.url("/s/short.m3u8"), std::nullopt));
  ASSERT_FALSE(refused);
  EXPECT_EQ(error_message(refused.error()), "the new link is a different video (its length is different)");
  auto accepted = block_on(h.runtime(), refresh_link(h.engine(), j.id, f.url() + "?fresh=1", std::nullopt));
  ASSERT_TRUE(accepted) << error_message(accepted.error());
  EXPECT_EQ(accepted->url, f.url() + "?fresh=1");
}

// ---- a stream replaced on the server -----------------------------------------------

// Serves the files under `root` with the ETag `etag`; a range whose If-Range names
// another file gets the whole file (200), as a server does once the file changed.
Reply validated_reply(const fs::path& root, const RecordedRequest& req, const std::string& etag) {
  const auto if_range = req.header("If-Range");
  Reply r = file_reply(root, req, !if_range || *if_range == etag);
  if (r.status < 300) r.header("ETag", etag);
  return r;
}

struct ReplacedStreamCase {
  const char* name;
  bool restart;  // the program ends while the job is paused and comes back from its record
};

class StreamReplaced : public ::testing::TestWithParam<ReplacedStreamCase> {};

// A stream cut by byte ranges out of one .ts file, replaced on the server by another file
// of the same length while the job is paused: the ranges asked for after it name the file
// they continue (If-Range), the new file answers whole, and the stream starts again, so
// the result is the new file's and never a join of both.
TEST_P(StreamReplaced, AByteRangeStreamStartsAgainFromTheNewFile) {
  FaultSetup f(HlsFixture::LongSingleFileTs);
  const fs::path root = f.www.path();
  const fs::path media = f.s.dir / "index.ts";
  struct Served {
    std::mutex mu;
    std::string etag = "\"one\"";
    bool slow = true;
    std::vector<std::string> if_ranges;
  };
  auto served = std::make_shared<Served>();
  f.server.on_any([root, served](const RecordedRequest& req) {
    std::lock_guard lock(served->mu);
    if (auto v = req.header("If-Range")) served->if_ranges.push_back(*v);
    Reply r = validated_reply(root, req, served->etag);
    if (served->slow && req.path.ends_with(".ts")) r.throttle_bps = 8 * 1024;
    return r;
  });
  LogCapture log("wendrill_core::hls");
  FfmpegChoice none = FfmpegChoice::none();
  EngineHarness h(4, 1);
  NewDownload request;
  request.url = f.url();
  const DownloadJob job = h.create(request);
  h.wait_for(
      job.id, [](const DownloadJob& j) { return j.segments_done >= 1; }, 20s, "the first segment");
  ASSERT_TRUE(pause_job(h.engine(), job.id));
  const DownloadJob paused = h.wait_for_status(job.id, JobStatus::Paused);
  ASSERT_LT(paused.segments_done, paused.segments_total) << "nothing left to fetch after the pause";
  std::optional<DownloadJob> stored;
  if (GetParam().restart) {
    auto copy = get_job(h.engine(), job.id);
    ASSERT_TRUE(copy);
    stored = *copy;
    ASSERT_TRUE(h.remove(job.id, false));
  }
  std::string bytes = read_file(media);
  for (char& c : bytes) c = static_cast<char>(~c);
  ASSERT_TRUE(write_file(media, bytes));
  {
    std::lock_guard lock(served->mu);
    served->etag = "\"two\"";
    served->slow = false;
  }
  const std::string expected = expected_track(f.s.playlist);
  if (stored) restore_job(h.engine(), *stored);
  ASSERT_TRUE(resume_job(h.engine(), job.id));
  const DownloadJob done = h.wait_for_status(job.id, JobStatus::Completed, 60s);
  EXPECT_TRUE(read_file(done.save_path) == expected) << "the file is not the new one alone";
  EXPECT_GE(log.count("stream changed on the server, starting it again"), 1u);
  std::lock_guard lock(served->mu);
  EXPECT_NE(std::find(served->if_ranges.begin(), served->if_ranges.end(), "\"one\""), served->if_ranges.end())
      << "no range named the first file";
}

INSTANTIATE_TEST_SUITE_P(Cases, StreamReplaced,
                         ::testing::Values(ReplacedStreamCase{"WhilePaused", false},
                                           ReplacedStreamCase{"AcrossARestart", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A stream cut by byte ranges out of one file, behind two balancer nodes that take the
// requests in turn: the same bytes and date, each node with its own ETag, and an If-Range
// honoured only when it names the node's own tag or the date. An answer with the other
// node's tag is asked again; once the first tag came back the ranges ask by the date.
TEST(StreamBalancer, NodesWithTheirOwnTagsServeOneStream) {
  FaultSetup f(HlsFixture::LongSingleFileTs);
  const fs::path root = f.www.path();
  const std::string date = "Mon, 07 Dec 2026 10:00:00 GMT";
  auto turn = std::make_shared<std::atomic<std::uint64_t>>(0);
  f.server.on_any([root, turn, date](const RecordedRequest& req) {
    if (!req.path.ends_with(".ts")) return file_reply(root, req);
    const std::string etag = turn->fetch_add(1) % 2 == 1 ? "\"node-b\"" : "\"node-a\"";
    const auto if_range = req.header("If-Range");
    Reply r = file_reply(root, req, !if_range || *if_range == etag || *if_range == date);
    if (r.status < 300) r.header("ETag", etag).header("Last-Modified", date);
    return r;
  });
  LogCapture log("wendrill_core::hls");
  FfmpegChoice none = FfmpegChoice::none();
  EngineHarness h(4, 1);
  const DownloadJob done = run_to_end(h, f.url(), 60s);
  ASSERT_EQ(done.status, JobStatus::Completed) << describe(done);
  EXPECT_TRUE(read_file(done.save_path) == expected_track(f.s.playlist)) << "the stream is not whole";
  EXPECT_EQ(log.count("stream changed on the server, starting it again"), 0u);
}

// After a restart the playlist names other segment files, as many as before: the segments
// the table counts as done are not theirs, so the stream is refused as changed.
TEST(StreamReplaced, APlaylistNamingOtherSegmentsIsRefused) {
  FaultSetup f;
  auto slow = std::make_shared<std::atomic<bool>>(true);
  FfmpegChoice none = FfmpegChoice::none();
  EngineHarness h(4, 1);
  const auto stored = stop_after_first_segment(f, h, slow);
  ASSERT_TRUE(stored);
  std::string playlist = read_file(f.s.playlist);
  for (std::size_t at; (at = playlist.find("seg")) != std::string::npos;) playlist.replace(at, 3, "other");
  for (const auto& e : fs::directory_iterator(f.s.dir)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with("seg")) fs::copy_file(e.path(), f.s.dir / ("other" + name.substr(3)));
  }
  ASSERT_TRUE(write_file(f.s.playlist, playlist));
  slow->store(false);
  f.server.clear_requests();
  restore_job(h.engine(), *stored);
  ASSERT_TRUE(resume_job(h.engine(), stored->id));
  const DownloadJob done = h.wait_for(stored->id, finished, 20s, "the end");
  EXPECT_EQ(done.status, JobStatus::Failed) << describe(done);
  EXPECT_EQ(done.error, "the stream changed since this download started");
  for (const auto& r : f.server.requests()) EXPECT_FALSE(r.path.ends_with(".ts")) << r.path;
}

}  // namespace

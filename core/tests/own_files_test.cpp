// A download writes only into files it made. While a job is paused, something else is put
// where it writes (a hard link to a file of the user's, the job's folder swapped for a link
// to a folder holding a file of the job's name, hard links in a stream's work folder); on
// resume the user's file keeps its bytes, and the job ends completed with the server's
// bytes in a file of its own, or, for a swapped folder, failed naming it.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <sstream>

#include "engine/engine.h"
#include "engine/engine_settings.h"
#include "job/job_ops.h"
#include "support/byte_pattern.h"
#include "support/engine_harness.h"
#include "support/ffmpeg_choice.h"
#include "support/hls_fixtures.h"
#include "support/http_test_server.h"
#include "support/temp_dir.h"

using namespace wendrill_core;
using namespace wendrill_test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

struct Planted {
  fs::path user_file;  // the file of the user's that must keep its bytes
  std::string bytes;   // what it holds
};

// What the case does while the job is paused: `path` is the job's save_path.
using Plant = std::function<Planted(const fs::path& path, const TempDir& user)>;

struct OwnCase {
  const char* name;
  bool stream;
  Plant plant;
  // The job fails with an error naming its folder, which was swapped for a link.
  bool fails_naming_folder = false;
};

Planted user_file_of(const fs::path& file, std::size_t size) {
  Planted p{file, std::string(size, 'u')};
  EXPECT_TRUE(write_file(file, p.bytes));
  return p;
}

FileIdentity identity_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

// The bytes of a plain TS stream: its segments in playlist order.
std::string stream_bytes(const fs::path& playlist) {
  std::istringstream lines(read_file(playlist));
  std::string out;
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line[0] != '#') out += read_file(playlist.parent_path() / line);
  }
  return out;
}

constexpr std::uint64_t kFileSize = 2 << 20;

const OwnCase kCases[] = {
    {"HardLinkAtThePath", false,
     [](const fs::path& path, const TempDir& user) {
       Planted p = user_file_of(user / "precious.bin", kFileSize);
       fs::remove(path);
       fs::create_hard_link(p.user_file, path);
       return p;
     }},
    {"FolderSwappedForALink", false,
     [](const fs::path& path, const TempDir& user) {
       const fs::path folder = path.parent_path();
       fs::rename(folder, folder.string() + ".moved");
       fs::create_directories(user / "other");
       Planted p = user_file_of(user / "other" / path.filename(), kFileSize);
       fs::create_directory_symlink(user / "other", folder);
       return p;
     },
     true},
    {"HardLinkAtTheJoinedFile", true,
     [](const fs::path& path, const TempDir& user) {
       Planted p = user_file_of(user / "precious.ts", 1000);
       fs::create_hard_link(p.user_file, path.string() + ".parts/joined_0");
       return p;
     }},
    {"HardLinksAtTheSegmentFiles", true,
     [](const fs::path& path, const TempDir& user) {
       Planted p = user_file_of(user / "precious.ts", 1000);
       // Every segment still to come finds a link at the name it is written to first.
       const fs::path work = path.string() + ".parts";
       for (int i = 0; i < 64; ++i) {
         char name[16];
         std::snprintf(name, sizeof name, "v%06d", i);
         if (!fs::exists(work / name)) fs::create_hard_link(p.user_file, work / (std::string(name) + ".tmp"));
       }
       return p;
     }},
    {"HardLinkAtAFinishedSegment", true,
     [](const fs::path& path, const TempDir& user) {
       Planted p = user_file_of(user / "precious.ts", 1000);
       const fs::path segment = path.string() + ".parts/v000000";
       EXPECT_TRUE(fs::exists(segment)) << "no segment finished before the pause";
       fs::remove(segment);
       fs::create_hard_link(p.user_file, segment);
       return p;
     }},
};

class OwnFiles : public ::testing::TestWithParam<OwnCase> {};

TEST_P(OwnFiles, WhatIsPutWhereAPausedJobWritesKeepsItsBytes) {
  const OwnCase& c = GetParam();
  TempDir www("wendrill-www");
  HttpTestServer server;
  std::string expected;
  NewDownload request;
  if (c.stream) {
    const HlsStream s = make_hls_fixture(HlsFixture::PlainTs, www / "s");
    expected = stream_bytes(s.playlist);
    const fs::path root = www.path();
    server.on_any([root](const RecordedRequest& r) {
      Reply reply = file_reply(root, r);
      // The first segment at once, the others late and slowly: the pause finds one done and
      // the others to come.
      if (r.path.ends_with(".ts") && !r.path.ends_with("/seg5.ts")) {
        reply.delay = 3s;
        reply.throttle_bps = 16 * 1024;
      }
      return reply;
    });
    request.url = server.url("/s/index.m3u8");
  } else {
    expected = pattern_bytes(0, kFileSize);
    server.on("/f.bin", pattern_handler({.size = kFileSize, .throttle_bps = 512 << 10}));
    request = request_for(server.url("/f.bin"), 4);
  }
  FfmpegChoice none = FfmpegChoice::none();
  EngineHarness h(1);
  const DownloadJob job = h.create(request);
  // A stream pauses with a segment done, a file with some bytes.
  h.wait_for(
      job.id, [&](const DownloadJob& j) { return c.stream ? j.segments_done > 0 : j.downloaded_bytes > 65536; }, 30s,
      "some bytes");
  ASSERT_TRUE(pause_job(h.engine(), job.id));
  h.wait_for_status(job.id, JobStatus::Paused);
  const fs::path path = h.job(job.id).save_path;
  TempDir user("wendrill-user");
  const Planted planted = c.plant(path, user);
  ASSERT_TRUE(resume_job(h.engine(), job.id));

  const DownloadJob done = h.wait_for(job.id, finished, 60s, "the end");
  EXPECT_TRUE(read_file(planted.user_file) == planted.bytes) << "the user's file was written";
  if (c.fails_naming_folder) {
    ASSERT_EQ(done.status, JobStatus::Failed) << describe(done);
    EXPECT_NE(done.error.value_or("").find(path.parent_path().string()), std::string::npos) << describe(done);
    return;
  }
  // Each of these goes on under a name of its own, or fetches again what was replaced.
  ASSERT_EQ(done.status, JobStatus::Completed) << describe(done);
  EXPECT_TRUE(read_file(done.save_path) == expected) << "not the server's bytes: " << done.save_path;
  EXPECT_NE(identity_of(done.save_path), identity_of(planted.user_file));
  struct stat st {};
  ASSERT_EQ(::stat(done.save_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_nlink, 1u) << "the result shares its bytes with another name";
}

INSTANTIATE_TEST_SUITE_P(Cases, OwnFiles, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// A kill between naming a stream's result and removing its work folder must not lose
// both: the row naming the result is stored first, while the folder is still there.
TEST(OwnFiles, AStreamsResultIsStoredBeforeItsWorkFolderGoes) {
  TempDir www("wendrill-www");
  const HlsStream s = make_hls_fixture(HlsFixture::PlainTs, www / "s");
  HttpTestServer server;
  server.on_any(folder_handler(www.path()));
  FfmpegChoice none = FfmpegChoice::none();
  EngineHarness h(1);
  struct Seen {
    std::mutex mutex;
    std::vector<std::pair<std::string, bool>> saves;  // the path named, its work folder there
  };
  auto seen = std::make_shared<Seen>();
  const auto keeper = std::make_shared<const RecordKeeper>([seen](const CurrentRecord& current) {
    const auto job = current();
    if (!job) return false;
    std::lock_guard lock(seen->mutex);
    seen->saves.emplace_back(job->save_path, fs::exists(job->save_path + ".parts"));
    return true;
  });
  set_record_keeper(h.engine(), keeper);
  NewDownload request;
  request.url = server.url("/s/index.m3u8");
  const DownloadJob job = h.create(request);
  const DownloadJob done = h.wait_for_status(job.id, JobStatus::Completed, 30s);
  EXPECT_FALSE(fs::exists(done.save_path + ".parts"));
  std::lock_guard lock(seen->mutex);
  const bool stored_first = std::any_of(seen->saves.begin(), seen->saves.end(),
                                        [&](const auto& s) { return s.first == done.save_path && s.second; });
  EXPECT_TRUE(stored_first) << "no row named " << done.save_path << " while its work folder was there";
}

}  // namespace

// A download writes only into files it made, across a kill (SIGKILL) of the real program:
// a hard link to a file of the user's put at a killed download's path, and a placing plan
// planted in a killed stream's work folder naming a file outside it and a dot-file, are
// never carried out on them; a plan the kill left is carried out by the next start. Each
// case: the user's files keep their bytes, and the download ends completed with the
// server's bytes in a file of its own, or failed naming the path.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>

#include "support/byte_pattern.h"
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
using wendrill_test::eventually;
using wendrill_test::names_in;
using wendrill_test::read_file;
using wendrill_test::write_file;

constexpr std::uint64_t kCrashFileSize = 4 << 20;

// A user's file that must keep its bytes.
struct PlantedFile {
  fs::path path;
  std::string bytes;
};

struct Killed {
  fs::path home;
  std::string id;
  json job;  // as the restarted program lists it
};

// What a case puts in place after the kill; gives the user's files.
using Plant = std::function<std::vector<PlantedFile>(const Killed&)>;

struct CrashCase {
  const char* name;
  bool stream;
  Plant plant;
  // What the finished download must show beyond its own file: the folder holds only it.
  bool only_result = false;
};

std::vector<PlantedFile> user_files(const fs::path& home,
                                    std::initializer_list<std::pair<const char*, std::size_t>> f) {
  std::vector<PlantedFile> out;
  for (const auto& [name, size] : f) {
    PlantedFile u{home / name, std::string(size, 'u')};
    EXPECT_TRUE(write_file(u.path, u.bytes));
    out.push_back(std::move(u));
  }
  return out;
}

// A plan that moves the stream's result onto a dot-file of the home and deletes a file
// outside the download folder.
std::string planted_plan(const fs::path& home, const fs::path& output) {
  const fs::path work = output.string() + ".parts";
  return json{
      {"final", (home / ".bashrc").string()},
      {"note", "none"},
      {"moves", json::array({json::array({(work / "repackaged.mp4").string(), (home / ".bashrc").string(), "video"})})},
      {"removals", json::array({(home / "notes.txt").string(), output.string()})}}
      .dump();
}

const CrashCase kCrashCases[] = {
    {"HardLinkAtAKilledDownloadsPath", false,
     [](const Killed& k) {
       auto files = user_files(k.home, {{"precious.bin", kCrashFileSize}});
       const fs::path path = k.job.at("save_path").get<std::string>();
       fs::remove(path);
       fs::create_hard_link(files[0].path, path);
       return files;
     }},
    {"PlantedPlanNamingOutsideFiles", true,
     [](const Killed& k) {
       auto files = user_files(k.home, {{".bashrc", 100}, {"notes.txt", 100}});
       const fs::path output = k.job.at("save_path").get<std::string>();
       EXPECT_TRUE(write_file(output.string() + ".parts/place", planted_plan(k.home, output)));
       return files;
     },
     true},
    {"PlanLeftByTheKill", true, [](const Killed&) { return std::vector<PlantedFile>{}; }, true},
};

class OwnFilesCrash : public ::testing::TestWithParam<CrashCase> {};

TEST_P(OwnFilesCrash, UserFilesKeepTheirBytesAndTheDownloadEndsInAFileOfItsOwn) {
  const CrashCase& c = GetParam();
  wendrill_test::Xvfb x;
  if (!x.ok()) GTEST_SKIP() << "no Xvfb: " << x.error();
  wendrill_test::TempDir home;
  wendrill_test::TempDir www("wendrill-www");
  wendrill_test::HttpTestServer server;
  std::string expected;
  std::string url;
  if (c.stream) {
    wendrill_test::make_hls_fixture(wendrill_test::HlsFixture::PlainTs, www / "s");
    server.on_any(wendrill_test::folder_handler(www.path()));
    url = server.url("/s/index.m3u8");
  } else {
    expected = wendrill_test::pattern_bytes(0, kCrashFileSize);
    server.on("/f.bin", wendrill_test::pattern_handler({.size = kCrashFileSize, .throttle_bps = 256 << 10}));
    url = server.url("/f.bin");
  }
  const fs::path hold = home / "plan-written";
  Killed k{home.path(), {}, {}};
  {
    std::map<std::string, std::string> env{{"WENDRILL_FFMPEG", "/usr/bin/ffmpeg"}};
    if (c.stream) env["WENDRILL_TEST_HOLD_AFTER_PLAN"] = hold.string();
    wendrill_test::WendrillProcess first({.home = home.path(), .display = x.display(), .env = env});
    ASSERT_TRUE(first.serving()) << first.out() << first.err();
    k.id = first.add(url);
    ASSERT_FALSE(k.id.empty());
    if (c.stream) {
      ASSERT_TRUE(eventually([&] { return fs::exists(hold); }, 60s)) << first.out();
    } else {
      const json going = first.wait_for_job(
          k.id, [](const json& j) { return j.at("downloaded_bytes").get<std::uint64_t>() > 300000; }, 60s);
      ASSERT_GT(going.value("downloaded_bytes", std::uint64_t{0}), 300000u) << first.out();
    }
    ASSERT_TRUE(first.kill());
  }
  const std::size_t before_restart = server.request_count();

  wendrill_test::WendrillProcess again(
      {.home = home.path(), .display = x.display(), .env = {{"WENDRILL_FFMPEG", "/usr/bin/ffmpeg"}}});
  ASSERT_TRUE(again.serving()) << again.out() << again.err();
  k.job = again.job(k.id);
  ASSERT_FALSE(k.job.is_null());
  const std::vector<PlantedFile> users = c.plant(k);
  ASSERT_EQ(again.request("POST", "/api/downloads/" + k.id + "/resume").status, 200);
  const json done = again.wait_for_end(k.id, 60s);
  ASSERT_TRUE(wendrill_test::job_ended(done)) << done.dump() << again.out();

  for (const auto& u : users) EXPECT_TRUE(read_file(u.path) == u.bytes) << u.path << " was written or removed";
  const fs::path result = done.at("save_path").get<std::string>();
  if (done.at("status") == "failed") {
    ASSERT_FALSE(c.only_result) << done.dump();
    EXPECT_NE(done.at("error").get<std::string>().find(result.parent_path().string()), std::string::npos)
        << done.dump();
    return;
  }
  EXPECT_EQ(result.parent_path(), home / "dl") << done.dump();
  struct stat st {};
  ASSERT_EQ(::stat(result.c_str(), &st), 0) << result;
  EXPECT_EQ(st.st_nlink, 1u) << "the result shares its bytes with another name";
  if (!c.stream) {
    EXPECT_TRUE(read_file(result) == expected) << "not the server's bytes";
    return;
  }
  EXPECT_EQ(result, home / "dl" / "index.mp4") << done.dump();
  EXPECT_EQ(names_in(home / "dl"), std::vector<std::string>{"index.mp4"});
  EXPECT_EQ(wendrill_test::requests_ending(server, ".ts", before_restart), 0u) << "the stream was fetched again";
  auto probe = wendrill_test::run_program(
      {"/usr/bin/ffprobe", "-v", "error", "-show_entries", "stream=codec_type", "-of", "csv=p=0", result.string()});
  EXPECT_NE(probe.out.find("video"), std::string::npos) << probe.err;
}

INSTANTIATE_TEST_SUITE_P(Cases, OwnFilesCrash, ::testing::ValuesIn(kCrashCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace wendrill

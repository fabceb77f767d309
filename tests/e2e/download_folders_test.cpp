// What a download writes into stays what it was given, against the real program: a paused
// job's save folder swapped for a link, a stream's work folder swapped while ffmpeg runs
// and while the result is placed, a disk that comes back under another device number or a
// file under another inode number after a kill (SIGKILL), a backup's hard link and a
// rename while paused, a folder that cannot grow files ahead, a path taken again and again,
// and a finished segment replaced by a hard link just before the join. Every case shares
// the same steps and checks the user's files by their bytes, the job's bytes by SHA-256,
// the bytes fetched again and the names left in the folder.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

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

constexpr std::uint64_t kFileSize = 2 << 20;

struct UserFile {
  fs::path path;
  std::string bytes;
};

UserFile user_file(const fs::path& path, std::size_t size, char fill = 'u') {
  UserFile u{path, std::string(size, fill)};
  fs::create_directories(path.parent_path());
  EXPECT_TRUE(write_file(u.path, u.bytes)) << path;
  return u;
}

std::string run_ok(const std::vector<std::string>& argv) {
  auto r = wendrill_test::run_program(argv);
  EXPECT_EQ(r.exit_code, 0) << argv[0] << ": " << r.err;
  return r.out;
}

bool have(const char* tool) {
  return wendrill_test::run_program({"/bin/sh", "-c", std::string("command -v ") + tool}).exit_code == 0;
}

// A disk image on a loop device, mounted at a folder; detached and attached again so that
// the same disk comes back under another device number.
class LoopDisk {
 public:
  LoopDisk(fs::path dir, std::string type) : dir_(std::move(dir)), type_(std::move(type)) {}
  ~LoopDisk() {
    unmount();
    if (filler_mounted_) wendrill_test::run_program({"umount", (dir_ / "filler-mnt").string()});
    if (!filler_device_.empty()) wendrill_test::run_program({"losetup", "-d", filler_device_});
  }
  // Empty when it is ready; else why the case cannot run here.
  std::string make(const fs::path& mount_at) {
    mount_at_ = mount_at;
    const std::string mkfs = "mkfs." + type_;
    if (::geteuid() != 0) return "not root";
    if (!have("losetup") || !have(mkfs.c_str())) return "no losetup or " + mkfs;
    for (const char* name : {"disk.img", "filler.img"}) {
      if (wendrill_test::run_program({"truncate", "-s", "128M", (dir_ / name).string()}).exit_code != 0) {
        return "cannot make an image";
      }
      if (wendrill_test::run_program({mkfs, "-q", (dir_ / name).string()}).exit_code != 0) return mkfs + " failed";
    }
    fs::create_directories(mount_at_);
    if (!attach()) return "cannot attach or mount a loop device here";
    return {};
  }
  // Unmounts and detaches the disk, then brings it back under another device number.
  bool renumber() {
    const auto before = device();
    unmount();
    // The filler takes the number (a loop device, or btrfs's next anonymous one) first.
    const auto filler = attach_image(dir_ / "filler.img");
    if (!filler) return false;
    filler_device_ = *filler;
    fs::create_directories(dir_ / "filler-mnt");
    filler_mounted_ =
        wendrill_test::run_program({"mount", filler_device_, (dir_ / "filler-mnt").string()}).exit_code == 0;
    if (!attach()) return false;
    return device() != before;
  }
  std::optional<dev_t> device() const {
    struct stat st {};
    if (::stat(mount_at_.c_str(), &st) != 0) return std::nullopt;
    return st.st_dev;
  }

 private:
  static std::optional<std::string> attach_image(const fs::path& image) {
    auto r = wendrill_test::run_program({"losetup", "-f", "--show", image.string()});
    if (r.exit_code != 0) return std::nullopt;
    std::string dev = r.out;
    while (!dev.empty() && (dev.back() == '\n' || dev.back() == ' ')) dev.pop_back();
    return dev;
  }
  bool attach() {
    const auto dev = attach_image(dir_ / "disk.img");
    if (!dev) return false;
    device_ = *dev;
    mounted_ = wendrill_test::run_program({"mount", device_, mount_at_.string()}).exit_code == 0;
    return mounted_;
  }
  void unmount() {
    if (mounted_) wendrill_test::run_program({"umount", mount_at_.string()});
    mounted_ = false;
    if (!device_.empty()) wendrill_test::run_program({"losetup", "-d", device_});
    device_.clear();
  }
  fs::path dir_;
  std::string type_;
  fs::path mount_at_;
  std::string device_;
  bool mounted_ = false;
  std::string filler_device_;
  bool filler_mounted_ = false;
};

enum class Kind : std::uint8_t { File, Stream };
// When the case acts: while the job is paused, after the program was killed, or while a
// test seam holds the stream (ffmpeg's stand-in running, the placing plan written, the
// join about to begin).
enum class Moment : std::uint8_t { Paused, Killed, FfmpegRuns, PlanWritten, BeforeJoin };
enum class Ends : std::uint8_t { SameName, Completed, FailsNaming };

struct Ctx {
  fs::path home;
  fs::path save_dir;       // the folder the job was given
  fs::path save_path;      // the job's path when the case acts
  fs::path seams;          // the seams' files
  std::uint64_t held = 0;  // the bytes the job held when the case acts
  std::string held_bytes;  // the job's file as it was then
  std::vector<UserFile> users;
  std::string error_names;  // what the error must name (FailsNaming)
  std::optional<LoopDisk> disk;
  std::function<void()> pause;
  std::function<void()> resume;
  std::function<json()> job;
};

struct FolderCase {
  const char* name;
  Kind kind;
  Moment moment;
  Ends ends;
  // Run before the program starts: the save folder (default: home/dl/sub); a non-empty
  // text skips the case, saying why.
  std::function<std::string(Ctx&)> prepare;
  // What happens at the moment.
  std::function<void(Ctx&)> act;
  bool fetched_again = false;  // the case may fetch bytes it held again
  std::map<std::string, std::string> env = {};
  // The names the save folder (or, `names_above`, the folder it is in) holds at the end;
  // empty: only the job's file.
  std::vector<std::string> names = {};
  bool names_above = false;
};

// Swaps `folder` for a link to `to` (the folder itself is moved aside).
void swap_for_link(const fs::path& folder, const fs::path& to) {
  fs::rename(folder, folder.string() + ".moved");
  fs::create_directories(to);
  fs::create_directory_symlink(to, folder);
}

std::string mount_disk(Ctx& c, const char* type) {
  c.disk.emplace(c.home / "disk", type);
  fs::create_directories(c.home / "disk");
  c.save_dir = c.home / "dl" / "disk";
  return c.disk->make(c.save_dir);
}

void renumber_disk(Ctx& c) { ASSERT_TRUE(c.disk->renumber()) << "the disk came back under the same number"; }

const FolderCase kCases[] = {
    {"SaveFolderSwappedForALinkToAHiddenFolder",
     Kind::File,
     Moment::Paused,
     Ends::FailsNaming,
     {},
     [](Ctx& c) {
       swap_for_link(c.save_dir, c.home / ".config" / "autostart");
       c.error_names = c.save_dir.string();
     },
     false,
     {},
     {"sub", "sub.moved"},
     true},
    {"SaveFolderSwappedForALinkToAnotherFolder",
     Kind::File,
     Moment::Paused,
     Ends::FailsNaming,
     {},
     [](Ctx& c) {
       const fs::path other = c.home / "other";
       c.users.push_back(user_file(other / c.save_path.filename(), kFileSize));
       swap_for_link(c.save_dir, other);
       c.error_names = c.save_dir.string();
     },
     false,
     {},
     {"sub", "sub.moved"},
     true},
    {"WorkFolderSwappedWhileFfmpegRuns",
     Kind::Stream,
     Moment::FfmpegRuns,
     Ends::FailsNaming,
     {},
     [](Ctx& c) {
       const fs::path work = c.save_path.string() + ".parts";
       const fs::path other = c.home / "other";
       // A user's file at every name the job writes in its work folder, its ffmpeg folder too.
       for (const char* name : {"repackaged.mp4", "place", "joined_0", "v000000"}) {
         c.users.push_back(user_file(other / name, 100));
       }
       for (const auto& e : fs::directory_iterator(work)) {
         if (e.path().filename().string().starts_with("ffmpeg-")) {
           c.users.push_back(user_file(other / e.path().filename() / "repackaged.mp4", 100));
         }
       }
       swap_for_link(work, other);
       c.error_names = work.string();
     },
     false,
     {},
     {"index.ts", "index.ts.parts", "index.ts.parts.moved"}},
    {"WorkFolderSwappedWhileTheResultIsPlaced",
     Kind::Stream,
     Moment::PlanWritten,
     Ends::FailsNaming,
     {},
     [](Ctx& c) {
       const fs::path work = c.save_path.string() + ".parts";
       const fs::path other = c.home / "other";
       for (const char* name : {"repackaged.mp4", "place"}) c.users.push_back(user_file(other / name, 100));
       swap_for_link(work, other);
       c.error_names = work.string();
     },
     false,
     {},
     {"index.ts", "index.ts.parts", "index.ts.parts.moved"}},
    {"Ext4DiskBackUnderAnotherDevice",
     Kind::File,
     Moment::Killed,
     Ends::SameName,
     [](Ctx& c) { return mount_disk(c, "ext4"); },
     renumber_disk,
     false,
     {},
     {"f.bin", "lost+found"}},
    {"BtrfsDiskBackUnderAnotherDevice",
     Kind::File,
     Moment::Killed,
     Ends::SameName,
     [](Ctx& c) { return mount_disk(c, "btrfs"); },
     renumber_disk,
     false,
     {},
     {"f.bin"}},
    {"PartialFileUnderAnotherInode",
     Kind::File,
     Moment::Killed,
     Ends::SameName,
     {},
     [](Ctx& c) {
       // What a remount of a file system that numbers inodes afresh does: the same bytes and
       // attributes under a new inode number.
       const fs::path copy = c.save_dir / "copy";
       run_ok({"cp", "-a", c.save_path.string(), copy.string()});
       fs::rename(copy, c.save_path);
     }},
    {"BackupsHardLinkWhilePaused",
     Kind::File,
     Moment::Paused,
     Ends::SameName,
     {},
     [](Ctx& c) {
       const fs::path snapshot = c.home / "backup" / "f.bin";
       fs::create_directories(snapshot.parent_path());
       fs::create_hard_link(c.save_path, snapshot);
       c.users.push_back({snapshot, c.held_bytes});
     }},
    {"RenamedAwayWhilePaused",
     Kind::File,
     Moment::Paused,
     Ends::SameName,
     {},
     [](Ctx& c) {
       const fs::path kept = c.home / "kept.bin";
       fs::rename(c.save_path, kept);
       c.users.push_back({kept, c.held_bytes});
     },
     true},
    {"FolderThatCannotGrowFiles",
     Kind::File,
     Moment::Paused,
     Ends::SameName,
     {},
     [](Ctx&) {},
     false,
     {{"WENDRILL_TEST_NO_GROW", "1"}}},
    {"PathTakenAgainAndAgain",
     Kind::File,
     Moment::Paused,
     Ends::FailsNaming,
     {},
     [](Ctx& c) {
       // Each new name is taken too, until the job gives up naming the path.
       for (int round = 0; round < 4; ++round) {
         const fs::path path = c.job().at("save_path").get<std::string>();
         fs::remove(path);
         c.users.push_back(user_file(path, 1000, static_cast<char>('a' + round)));
         c.resume();
         json moved;
         EXPECT_TRUE(eventually(
             [&] {
               moved = c.job();
               if (moved.value("status", "") == "failed") return true;
               return moved.at("save_path").get<std::string>() != path.string() &&
                      moved.value("downloaded_bytes", std::uint64_t{0}) > 0;
             },
             30s))
             << moved.dump();
         if (moved.value("status", "") == "failed") break;
         c.pause();
       }
       c.error_names = (c.save_dir / "f (3).bin").string();
     },
     true,
     {},
     {"f (1).bin", "f (2).bin", "f (3).bin", "f.bin"}},
    {"SegmentReplacedByAHardLinkBeforeTheJoin",
     Kind::Stream,
     Moment::BeforeJoin,
     Ends::FailsNaming,
     {},
     [](Ctx& c) {
       const fs::path segment = c.save_path.string() + ".parts/v000000";
       UserFile u = user_file(c.home / "precious.ts", 1000);
       fs::remove(segment);
       fs::create_hard_link(u.path, segment);
       c.users.push_back(u);
       c.error_names = segment.string();
     },
     false,
     {},
     {"index.ts.parts"}},
};

// The bytes asked for again: the range requests after `from` that start below `held`.
std::uint64_t asked_again(const wendrill_test::HttpTestServer& server, std::size_t from, std::uint64_t held) {
  const auto requests = server.requests();
  std::uint64_t again = 0;
  for (std::size_t i = from; i < requests.size(); ++i) {
    const auto& r = requests[i];
    if (r.method != "GET" || !r.path.ends_with(".bin")) continue;
    const auto range = r.header("Range");
    std::uint64_t start = 0;
    std::uint64_t end = kFileSize - 1;
    if (range && std::sscanf(range->c_str(), "bytes=%lu-%lu", &start, &end) < 1) continue;
    if (range && *range == "bytes=0-0") continue;  // a probe
    if (start < held) again += std::min(held, end + 1) - start;
  }
  return again;
}

// The stand-in ffmpeg: tells the test it runs and waits until the test lets it go on, then
// runs the real one with the same arguments (its descriptors are inherited).
void write_stand_in_ffmpeg(const fs::path& seams) {
  fs::create_directories(seams);
  run_ok({"mkfifo", (seams / "go").string()});
  wendrill_test::write_script(seams / "ffmpeg", "#!/bin/sh\n: > '" + (seams / "ffmpeg-runs").string() +
                                                    "'\nread line < '" + (seams / "go").string() +
                                                    "'\nexec /usr/bin/ffmpeg \"$@\"\n");
}

class DownloadFolders : public ::testing::TestWithParam<FolderCase> {};

TEST_P(DownloadFolders, WritesStayInTheFoldersTheJobWasGiven) {
  const FolderCase& fc = GetParam();
  wendrill_test::Xvfb x;
  if (!x.ok()) GTEST_SKIP() << "no Xvfb: " << x.error();
  wendrill_test::TempDir home;
  wendrill_test::TempDir www("wendrill-www");
  Ctx c;
  c.home = home.path();
  c.save_dir = c.home / "dl" / "sub";
  c.seams = c.home / "seams";
  if (fc.prepare) {
    const std::string why = fc.prepare(c);
    if (!why.empty()) GTEST_SKIP() << "skipped: " << why;
  }
  fs::create_directories(c.save_dir);
  wendrill_test::HttpTestServer server;
  std::string url;
  std::string expected;
  if (fc.kind == Kind::Stream) {
    wendrill_test::make_hls_fixture(wendrill_test::HlsFixture::PlainTs, www / "s");
    server.on_any(wendrill_test::folder_handler(www.path()));
    url = server.url("/s/index.m3u8");
  } else {
    expected = wendrill_test::pattern_bytes(0, kFileSize);
    server.on("/f.bin", wendrill_test::pattern_handler({.size = kFileSize, .throttle_bps = 512 << 10}));
    url = server.url("/f.bin");
  }
  std::map<std::string, std::string> env = fc.env;
  env["WENDRILL_FFMPEG"] = "/usr/bin/ffmpeg";
  const fs::path held_file = c.seams / "held";
  fs::create_directories(c.seams);
  if (fc.moment == Moment::FfmpegRuns) {
    write_stand_in_ffmpeg(c.seams);
    env["WENDRILL_FFMPEG"] = (c.seams / "ffmpeg").string();
  }
  if (fc.moment == Moment::PlanWritten) env["WENDRILL_TEST_HOLD_AFTER_PLAN"] = held_file.string();
  if (fc.moment == Moment::BeforeJoin) env["WENDRILL_TEST_HOLD_BEFORE_JOIN"] = held_file.string();

  std::optional<wendrill_test::WendrillProcess> program;
  program.emplace(wendrill_test::WendrillOptions{.home = c.home, .display = x.display(), .env = env});
  ASSERT_TRUE(program->serving()) << program->out() << program->err();
  const std::string id = program->add(url, {{"save_dir", c.save_dir.string()}, {"chunks", 1}});
  ASSERT_FALSE(id.empty());
  c.job = [&] { return program->job(id); };
  c.pause = [&] {
    ASSERT_EQ(program->request("POST", "/api/downloads/" + id + "/pause").status, 200);
    program->wait_for_job(
        id, [](const json& j) { return j.value("status", "") == "paused"; }, 20s);
  };
  c.resume = [&] { ASSERT_EQ(program->request("POST", "/api/downloads/" + id + "/resume").status, 200); };

  // The moment.
  if (fc.kind == Kind::File) {
    const json going = program->wait_for_job(
        id, [](const json& j) { return j.value("downloaded_bytes", std::uint64_t{0}) > 300000; }, 60s);
    ASSERT_GT(going.value("downloaded_bytes", std::uint64_t{0}), 300000u) << program->out();
    if (fc.moment == Moment::Killed) {
      ASSERT_TRUE(program->kill());
      program.reset();
    } else {
      c.pause();
    }
  } else {
    const fs::path seen = fc.moment == Moment::FfmpegRuns ? c.seams / "ffmpeg-runs" : held_file;
    ASSERT_TRUE(eventually([&] { return fs::exists(seen); }, 60s)) << program->out();
  }
  const std::size_t acted_at = server.request_count();
  if (!program) {
    // Acted on while no program runs, then a start that finds what the case left.
    c.save_path = c.save_dir / "f.bin";
    c.held_bytes = read_file(c.save_path);
    fc.act(c);
    if (::testing::Test::HasFatalFailure()) return;
    program.emplace(wendrill_test::WendrillOptions{.home = c.home, .display = x.display(), .env = env});
    ASSERT_TRUE(program->serving()) << program->out() << program->err();
    const json j = program->job(id);
    c.held = j.value("downloaded_bytes", std::uint64_t{0});
    c.save_path = j.at("save_path").get<std::string>();
    c.resume();
  } else {
    const json j = program->job(id);
    c.held = j.value("downloaded_bytes", std::uint64_t{0});
    c.save_path = j.at("save_path").get<std::string>();
    c.held_bytes = read_file(c.save_path);
    fc.act(c);
    if (::testing::Test::HasFatalFailure()) return;
    if (fc.moment == Moment::FfmpegRuns) {
      ASSERT_TRUE(write_file(c.seams / "go", "go\n"));
    } else if (fc.moment == Moment::PlanWritten || fc.moment == Moment::BeforeJoin) {
      fs::remove(held_file);
    } else if (program->job(id).value("status", "") == "paused") {
      c.resume();
    }
  }

  const json done = program->wait_for_end(id, 60s);
  ASSERT_TRUE(wendrill_test::job_ended(done)) << done.dump() << program->out();
  for (const auto& u : c.users) EXPECT_TRUE(read_file(u.path) == u.bytes) << u.path << " was written or removed";
  EXPECT_TRUE(names_in(c.home / ".config" / "autostart").empty()) << "a file went into a hidden folder";
  const fs::path result = done.at("save_path").get<std::string>();
  if (fc.ends == Ends::FailsNaming) {
    ASSERT_EQ(done.at("status"), "failed") << done.dump();
    EXPECT_NE(done.value("error", "").find(c.error_names), std::string::npos) << done.dump();
  } else {
    ASSERT_EQ(done.at("status"), "completed") << done.dump() << program->out();
    if (fc.ends == Ends::SameName) {
      EXPECT_EQ(result, c.save_path) << done.dump();
    }
    EXPECT_EQ(wendrill_test::sha256_file_hex(result).value_or(""), wendrill_test::sha256_hex(expected))
        << "not the server's bytes";
    struct stat st {};
    ASSERT_EQ(::lstat(result.c_str(), &st), 0) << result;
    EXPECT_EQ(st.st_nlink, 1u) << "the result shares its bytes with another name";
  }
  if (fc.kind == Kind::File && !fc.fetched_again) {
    EXPECT_EQ(asked_again(server, acted_at, c.held), 0u) << "bytes the job held were fetched again";
  }
  if (fc.kind == Kind::Stream) {
    EXPECT_EQ(wendrill_test::requests_ending(server, ".ts", acted_at), 0u) << "the stream was fetched again";
  }
  const std::vector<std::string> names =
      fc.names.empty() ? std::vector<std::string>{result.filename().string()} : fc.names;
  const fs::path folder = fc.names_above ? c.save_dir.parent_path() : c.save_dir;
  EXPECT_EQ(names_in(folder), names) << "names left in " << folder;
}

INSTANTIATE_TEST_SUITE_P(Cases, DownloadFolders, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace wendrill

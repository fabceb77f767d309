// The real program with its data folder on a disk that fills up (a small tmpfs in a mount
// namespace of the test's own): a removal the database refuses removes nothing, the download
// stays listed and can be steered, the health answer and the log tell that writes fail, and
// once there is room again the removal works and the log says so once.
#include <sched.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "support/wendrill_process.h"
#include "support/xvfb.h"

namespace wendrill {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using wendrill_test::WendrillProcess;

std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Writes into `path` until the disk holds no more: every free block is taken.
void fill(const fs::path& path) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::setvbuf(f, nullptr, _IONBF, 0);
  const std::vector<char> block(64 * 1024, 'x');
  for (std::size_t size = block.size(); size > 0; size /= 2) {
    while (std::fwrite(block.data(), 1, size, f) == size) {
    }
    std::clearerr(f);
  }
  std::fclose(f);
}

// A reader of the database holding its snapshot: the log cannot start anew from its
// beginning meanwhile, so every write must grow it.
class HeldReader {
 public:
  explicit HeldReader(const fs::path& db) {
    if (sqlite3_open_v2(db.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) return;
    sqlite3_busy_timeout(db_, 5000);
    held_ = sqlite3_exec(db_, "BEGIN; SELECT count(*) FROM jobs;", nullptr, nullptr, nullptr) == SQLITE_OK;
  }
  ~HeldReader() { release(); }
  bool held() const { return held_; }
  void release() {
    if (db_ == nullptr) return;
    (void)sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db_);
    db_ = nullptr;
  }

 private:
  sqlite3* db_ = nullptr;
  bool held_ = false;
};

json health_of(const WendrillProcess& p) { return json::parse(p.request("GET", "/api/health").body).at("store"); }

TEST(FullDisk, ARefusedRemovalRemovesNothingAndWorksOnceThereIsRoom) {
  if (::geteuid() != 0) GTEST_SKIP() << "a tmpfs of the test's own needs root";
  wendrill_test::Xvfb x;
  if (!x.ok()) GTEST_SKIP() << "no Xvfb: " << x.error();
  wendrill_test::TempDir home;
  const fs::path data = home / "data";
  fs::create_directories(data);
  // Only this process and its children see the mount, and it goes with them.
  if (::unshare(CLONE_NEWNS) != 0) GTEST_SKIP() << "no mount namespace";
  ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
  ASSERT_EQ(::mount("tmpfs", data.c_str(), "tmpfs", 0, "size=4m,mode=0700"), 0);
  struct Unmount {
    fs::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{data};

  std::set<std::string> ids;
  {
    WendrillProcess p({.home = home.path(), .display = x.display()});
    ASSERT_TRUE(p.window_serving()) << p.out() << p.err();
    for (const char* name : {"one.bin", "two.bin"}) ids.insert(p.add(wendrill_test::unreachable_url(name)));
    const std::string kept = p.add(wendrill_test::unreachable_url("last.bin"));
    ids.insert(kept);
    ASSERT_EQ(health_of(p).at("writable"), true);

    // Right after a write, so the reader's snapshot is in the log.
    HeldReader reader(data / "wendrill.db");
    ASSERT_TRUE(reader.held());
    fill(data / "filler");

    const auto refused = p.request("DELETE", "/api/downloads/" + kept);
    EXPECT_EQ(refused.status, 500) << refused.body;
    EXPECT_NE(refused.body.find("full"), std::string::npos) << refused.body;
    // Nothing changed: listed, and answering as before.
    EXPECT_EQ(p.listed_ids(), ids);
    EXPECT_EQ(p.request("GET", "/api/downloads/" + kept).status, 200);
    const json during = health_of(p);
    EXPECT_EQ(during.at("writable"), false) << during.dump();
    EXPECT_NE(during.value("error", "").find("full"), std::string::npos) << during.dump();
    // A second refusal says nothing new in the log.
    EXPECT_EQ(p.request("DELETE", "/api/downloads/" + kept).status, 500);
    EXPECT_EQ(count_of(p.out(), "database writes fail"), 1u) << p.out();

    reader.release();
    fs::remove(data / "filler");
    // Steered again once there is room, then removed.
    const auto resumed = p.request("POST", "/api/downloads/" + kept + "/resume");
    EXPECT_EQ(resumed.status, 200) << resumed.body;
    const auto removed = p.request("DELETE", "/api/downloads/" + kept);
    EXPECT_EQ(removed.status, 200) << removed.body;
    ids.erase(kept);
    EXPECT_EQ(p.listed_ids(), ids);
    EXPECT_EQ(health_of(p).at("writable"), true);
    EXPECT_EQ(count_of(p.out(), "database is writable again"), 1u) << p.out();
    EXPECT_EQ(count_of(p.out(), "database writes fail"), 1u) << p.out();
    p.signal(SIGTERM);
    ASSERT_EQ(p.wait_exit(60s), std::optional<int>(0)) << p.err();
  }
  WendrillProcess again({.home = home.path(), .display = x.display()});
  ASSERT_TRUE(again.window_serving()) << again.out() << again.err();
  EXPECT_EQ(again.listed_ids(), ids);
  again.signal(SIGTERM);
  EXPECT_EQ(again.wait_exit(60s), std::optional<int>(0)) << again.err();
}

}  // namespace
}  // namespace wendrill

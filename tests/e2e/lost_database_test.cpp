// The real program when its database goes away under it, and when the one it finds at start
// cannot be read: nothing the user did is lost, and nothing is deleted.
#include <signal.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>

#include "support/byte_pattern.h"
#include "support/nginx_fixture.h"
#include "support/temp_dir.h"
#include "support/xvfb.h"
#include "widgets/theme.h"
#include "support/wendrill_process.h"

// Xlib last: its macros (None, Bool, Status ...) would break the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#undef None
#undef Bool
#undef Status
#undef True
#undef False
#undef Success

namespace wendrill {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using wendrill_test::eventually;
using wendrill_test::WendrillProcess;

std::string job_status(const WendrillProcess& p, const std::string& id) {
  auto r = p.request("GET", "/api/downloads/" + id);
  if (r.status != 200) return {};
  return json::parse(r.body).value("status", "");
}

// Adds a download and waits until it has completed; its id.
std::string add_completed(const WendrillProcess& p, const std::string& url) {
  auto added = p.request("POST", "/api/downloads", json{{"url", url}}.dump());
  EXPECT_EQ(added.status, 200) << added.body;
  if (added.status != 200) return {};
  const std::string id = json::parse(added.body).at("id");
  EXPECT_TRUE(eventually([&] { return job_status(p, id) == "completed"; }, 30s)) << job_status(p, id);
  return id;
}

// Changes the default chunk count through the settings endpoint.
void set_default_chunks(const WendrillProcess& p, int chunks) {
  auto settings = json::parse(p.request("GET", "/api/settings").body);
  settings["default_chunks"] = chunks;
  auto put = p.request("PUT", "/api/settings", settings.dump());
  EXPECT_EQ(put.status, 200) << put.body;
}

// The statuses of the job rows in the database file, as the next start would read them.
std::map<std::string, std::string> stored_statuses(const fs::path& db) {
  std::map<std::string, std::string> out;
  sqlite3* h = nullptr;
  if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(h, 5000);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(h, "SELECT id, json_extract(json, '$.status') FROM jobs", -1, &st, nullptr) == SQLITE_OK) {
      while (sqlite3_step(st) == SQLITE_ROW) {
        const auto* id = sqlite3_column_text(st, 0);
        const auto* status = sqlite3_column_text(st, 1);
        if (id && status) out[reinterpret_cast<const char*>(id)] = reinterpret_cast<const char*>(status);
      }
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(h);
  return out;
}

bool started(const WendrillProcess& p) {
  return p.wait_for_log("starting native Windows UI", 60s) &&
         eventually([&] { return p.request("GET", "/api/health").status == 200; }, 30s);
}

TEST(LostDatabase, DeletedWhileRunningLosesNoJobAndNoSetting) {
  wendrill_test::Xvfb x;
  if (!x.ok()) GTEST_SKIP() << "no Xvfb: " << x.error();
  WENDRILL_REQUIRE_NGINX();
  for (int end_signal : {SIGKILL, SIGTERM}) {
    SCOPED_TRACE(end_signal == SIGKILL ? "killed" : "quit");
    wendrill_test::TempDir home;
    fs::create_directories(home / "www");
    for (const char* name : {"a.bin", "b.bin", "c.bin"}) {
      ASSERT_TRUE(wendrill_test::write_pattern_file(home / "www" / name, 300 * 1024));
    }
    std::string error;
    auto nginx = wendrill_test::NginxServer::start({.root = home / "www"}, &error);
    ASSERT_TRUE(nginx) << error;

    std::set<std::string> ids;
    {
      WendrillProcess p({.home = home.path(), .display = x.display()});
      ASSERT_TRUE(started(p)) << p.out() << p.err();
      ids.insert(add_completed(p, nginx->url("/a.bin")));
      set_default_chunks(p, 3);

      // As `rm wendrill.db*` would: the file, its log and its index, while the program runs.
      for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(p.data_dir() / ("wendrill.db" + std::string(suffix)));
      ids.insert(add_completed(p, nginx->url("/b.bin")));
      EXPECT_TRUE(p.wait_for_log("database file is gone or replaced", 10s)) << p.out();
      set_default_chunks(p, 5);
      ids.insert(add_completed(p, nginx->url("/c.bin")));
      ASSERT_EQ(ids.size(), 3u);
      // A kill leaves what the file holds: wait until every completion is in it.
      EXPECT_TRUE(eventually(
          [&] {
            auto rows = stored_statuses(p.data_dir() / "wendrill.db");
            return rows.size() == 3 &&
                   std::all_of(rows.begin(), rows.end(), [](const auto& r) { return r.second == "completed"; });
          },
          20s));

      p.signal(end_signal);
      auto code = p.wait_exit(20s);
      ASSERT_TRUE(code.has_value());
      if (end_signal == SIGTERM) {
        EXPECT_EQ(*code, 0) << p.err();
      }
    }

    WendrillProcess again({.home = home.path(), .display = x.display()});
    ASSERT_TRUE(started(again)) << again.out() << again.err();
    std::set<std::string> listed;
    for (const auto& job : json::parse(again.request("GET", "/api/downloads").body)) {
      listed.insert(job.at("id").get<std::string>());
      EXPECT_EQ(job.at("status"), "completed") << job.dump();
      EXPECT_TRUE(fs::exists(job.at("save_path").get<std::string>())) << job.dump();
    }
    EXPECT_EQ(listed, ids);
    EXPECT_EQ(json::parse(again.request("GET", "/api/settings").body).at("default_chunks"), 5);
  }
}

// Pixels of the colour anywhere on the X server's screen.
long screen_pixels_of(const std::string& display, ui::Rgba colour) {
  Display* d = XOpenDisplay(display.c_str());
  if (d == nullptr) return -1;
  long n = 0;
  XWindowAttributes root{};
  XGetWindowAttributes(d, DefaultRootWindow(d), &root);
  XImage* img = XGetImage(d, DefaultRootWindow(d), 0, 0, static_cast<unsigned>(root.width),
                          static_cast<unsigned>(root.height), AllPlanes, ZPixmap);
  const unsigned long rgb = (static_cast<unsigned long>(colour.r) << 16) | (colour.g << 8) | colour.b;
  if (img != nullptr) {
    for (int y = 0; y < root.height; ++y) {
      for (int x = 0; x < root.width; ++x) n += (XGetPixel(img, x, y) & 0xFFFFFF) == rgb;
    }
    XDestroyImage(img);
  }
  XCloseDisplay(d);
  return n;
}

TEST(LostDatabase, AnUnreadableDatabaseAtStartIsSetAsideAndShown) {
  wendrill_test::Xvfb x;
  if (!x.ok()) GTEST_SKIP() << "no Xvfb: " << x.error();
  // A real database cut short, as a full disk or a crashed copy leaves it, and a file of
  // another kind under its name.
  wendrill_test::TempDir scratch;
  std::string whole;
  {
    WendrillProcess first({.home = scratch.path(), .display = x.display()});
    ASSERT_TRUE(started(first)) << first.out() << first.err();
    for (int i = 0; i < 40; ++i) {
      auto added = first.request("POST", "/api/downloads",
                                 json{{"url", "http://127.0.0.1:9/" + std::to_string(i) + ".bin"}}.dump());
      ASSERT_EQ(added.status, 200) << added.body;
    }
    first.signal(SIGTERM);
    ASSERT_EQ(first.wait_exit(20s), std::optional<int>(0)) << first.err();
    // The program ends without a checkpoint: the rows are brought from its log into the file.
    sqlite3* h = nullptr;
    ASSERT_EQ(sqlite3_open((first.data_dir() / "wendrill.db").c_str(), &h), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(h, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(h);
    whole = wendrill_test::read_file(first.data_dir() / "wendrill.db");
  }
  ASSERT_GT(whole.size(), 16384u);
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"truncated", whole.substr(0, whole.size() / 2)},
      {"garbage", std::string(30000, '\x5a')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    wendrill_test::TempDir home;
    fs::create_directories(home / "data");
    ASSERT_TRUE(wendrill_test::write_file(home / "data/wendrill.db", c.bytes));

    WendrillProcess p({.home = home.path(), .display = x.display()});
    ASSERT_TRUE(started(p)) << p.out() << p.err();
    EXPECT_TRUE(p.wait_for_log("database cannot be read; set aside, starting with a new one", 10s)) << p.out();
    std::vector<fs::path> aside;
    for (const auto& entry : fs::directory_iterator(home / "data")) {
      if (entry.path().filename().string().starts_with("wendrill.db.broken-")) aside.push_back(entry.path());
    }
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(wendrill_test::read_file(aside[0]), c.bytes);
    EXPECT_NE(p.out().find(aside[0].string()), std::string::npos) << p.out();

    // The new database takes the user's work, and the window shows the banner.
    auto added = p.request("POST", "/api/downloads", json{{"url", "http://127.0.0.1:9/new.bin"}}.dump());
    EXPECT_EQ(added.status, 200) << added.body;
    EXPECT_TRUE(eventually([&] { return screen_pixels_of(x.display(), ui::palette::kDangerFill) > 10000; }, 60s));

    p.signal(SIGTERM);
    ASSERT_EQ(p.wait_exit(20s), std::optional<int>(0)) << p.err();
    WendrillProcess again({.home = home.path(), .display = x.display()});
    ASSERT_TRUE(started(again)) << again.out() << again.err();
    EXPECT_EQ(json::parse(again.request("GET", "/api/downloads").body).size(), 1u);
    EXPECT_EQ(again.out().find("set aside"), std::string::npos) << again.out();
  }
}

}  // namespace
}  // namespace wendrill

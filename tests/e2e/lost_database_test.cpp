// The real program when its database goes away under it, when its files are changed behind
// its back, and when what it finds at start cannot be read: nothing the user did is lost,
// nothing is deleted, the window always comes up, and after a clean end the database file
// alone holds everything.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <vector>

#include "records/download_job.h"
#include "store/store.h"
#include "support/byte_pattern.h"
#include "support/saved_row.h"
#include "support/nginx_fixture.h"
#include "support/temp_dir.h"
#include "support/xvfb.h"
#include "widgets/theme.h"
#include "support/wendrill_process.h"
#include "support/x_screen.h"

namespace wendrill {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using wendrill_test::eventually;
using wendrill_test::WendrillProcess;

// Adds a download and waits until it has completed; its id.
std::string add_completed(const WendrillProcess& p, const std::string& url) {
  const std::string id = p.add(url);
  if (id.empty()) return id;
  const json done = p.wait_for_end(id, 30s);
  EXPECT_EQ(done.value("status", ""), "completed") << done.dump();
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
  for (const auto& row : wendrill_test::select_rows(db, "SELECT id, json_extract(json, '$.status') FROM jobs")) {
    out[row[0]] = row[1];
  }
  return out;
}

// The program's end after a quit: it waits for the window to have opened, which a loaded
// machine slows most (the saves and the store's close take milliseconds).
constexpr auto kEnd = 60s;
// What the program finds on its own at its next write or fold of the log.
constexpr auto kNoticed = 30s;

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
      ASSERT_TRUE(p.window_serving()) << p.out() << p.err();
      ids.insert(add_completed(p, nginx->url("/a.bin")));
      set_default_chunks(p, 3);

      // As `rm wendrill.db*` would: the file, its log and its index, while the program runs.
      for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(p.data_dir() / ("wendrill.db" + std::string(suffix)));
      ids.insert(add_completed(p, nginx->url("/b.bin")));
      EXPECT_TRUE(p.wait_for_log("database file is gone or replaced", kNoticed)) << p.out();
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
          kNoticed));

      p.signal(end_signal);
      auto code = p.wait_exit(kEnd);
      ASSERT_TRUE(code.has_value());
      if (end_signal == SIGTERM) {
        EXPECT_EQ(*code, 0) << p.err();
      }
    }

    WendrillProcess again({.home = home.path(), .display = x.display()});
    ASSERT_TRUE(again.window_serving()) << again.out() << again.err();
    EXPECT_EQ(again.listed_ids(), ids);
    for (const auto& id : ids) {
      const json job = again.job(id);
      EXPECT_EQ(job.value("status", ""), "completed") << job.dump();
      EXPECT_TRUE(fs::exists(job.value("save_path", ""))) << job.dump();
    }
    EXPECT_EQ(json::parse(again.request("GET", "/api/settings").body).at("default_chunks"), 5);
  }
}

// Pixels of the colour anywhere on the X server's screen.
long screen_pixels_of(const std::string& display, ui::Rgba colour) {
  const auto screen = wendrill_test::read_screen(display);
  return screen ? screen->count((std::uint32_t{colour.r} << 16) | (std::uint32_t{colour.g} << 8) | colour.b) : -1;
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
    ASSERT_TRUE(first.window_serving()) << first.out() << first.err();
    for (int i = 0; i < 40; ++i) ASSERT_FALSE(first.add(wendrill_test::unreachable_url(std::to_string(i))).empty());
    first.signal(SIGTERM);
    ASSERT_EQ(first.wait_exit(kEnd), std::optional<int>(0)) << first.err();
    // The program folds its log into the file as it ends; folding once more finds nothing to do.
    EXPECT_TRUE(wendrill_test::exec_sql(first.data_dir() / "wendrill.db", "PRAGMA wal_checkpoint(TRUNCATE)"));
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
    ASSERT_TRUE(p.window_serving()) << p.out() << p.err();
    EXPECT_TRUE(p.wait_for_log("database cannot be read; set aside, starting with a new one", kNoticed)) << p.out();
    const auto aside = wendrill_test::set_aside_in(home / "data");
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(wendrill_test::read_file(aside[0]), c.bytes);
    EXPECT_NE(p.out().find(aside[0].string()), std::string::npos) << p.out();

    // The new database takes the user's work, and the window shows the banner.
    p.add(wendrill_test::unreachable_url("new"));
    EXPECT_TRUE(eventually([&] { return screen_pixels_of(x.display(), ui::palette::kDangerFill) > 10000; }, 60s));

    p.signal(SIGTERM);
    ASSERT_EQ(p.wait_exit(kEnd), std::optional<int>(0)) << p.err();
    WendrillProcess again({.home = home.path(), .display = x.display()});
    ASSERT_TRUE(again.window_serving()) << again.out() << again.err();
    EXPECT_EQ(json::parse(again.request("GET", "/api/downloads").body).size(), 1u);
    EXPECT_EQ(again.out().find("set aside"), std::string::npos) << again.out();
  }
}

// Bytes that are no database.
std::string noise(std::size_t n) {
  std::string bytes(n, '\0');
  for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>((i * 7919 + 13) % 251);
  return bytes;
}

// A download that fails at once; its id.
std::string add_unreachable(const WendrillProcess& p, int n) {
  return p.add(wendrill_test::unreachable_url(std::to_string(n)));
}

// The job ids and the stored default chunk count in a copy of the database file alone,
// opened as any SQLite program would open a backup of that one file.
std::pair<std::set<std::string>, int> read_a_copy_of(const fs::path& db, const fs::path& copy) {
  fs::create_directories(copy.parent_path());
  fs::copy_file(db, copy, fs::copy_options::overwrite_existing);
  std::pair<std::set<std::string>, int> out{{}, -1};
  for (const auto& row : wendrill_test::select_rows(copy, "SELECT id FROM jobs")) out.first.insert(row[0]);
  const auto chunks =
      wendrill_test::select_rows(copy, "SELECT json_extract(json, '$.default_chunks') FROM settings WHERE id = 1");
  if (!chunks.empty() && !chunks[0][0].empty()) out.second = std::stoi(chunks[0][0]);
  return out;
}

TEST(LostDatabase, ItsFilesChangedWhileRunningLoseNothingAndTheFileAloneHoldsEverything) {
  wendrill_test::Xvfb x;
  if (!x.ok()) GTEST_SKIP() << "no Xvfb: " << x.error();
  constexpr const char* kSetAside = "database file cannot be kept; set aside";
  const struct {
    const char* name;
    void (*change)(const fs::path& data);  // none: the files are left alone
    const char* noticed;                   // the log line once the program has dealt with it
    bool set_aside;
  } cases[] = {
      {"nothing changed", nullptr, nullptr, false},
      {"its log removed", [](const fs::path& data) { fs::remove(data / "wendrill.db-wal"); }, kSetAside, true},
      {"cut short in place", [](const fs::path& data) { ASSERT_EQ(::truncate((data / "wendrill.db").c_str(), 0), 0); },
       kSetAside, true},
      {"random bytes renamed over it",
       [](const fs::path& data) {
         ASSERT_TRUE(wendrill_test::write_file(data / "noise.bin", noise(30000)));
         fs::rename(data / "noise.bin", data / "wendrill.db");
       },
       kSetAside, true},
      {"the data folder deleted", [](const fs::path& data) { fs::remove_all(data); }, "data folder lock made again",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    wendrill_test::TempDir home;
    std::set<std::string> ids;
    {
      WendrillProcess p({.home = home.path(), .display = x.display()});
      ASSERT_TRUE(p.window_serving()) << p.out() << p.err();
      for (int i = 0; i < 3; ++i) ids.insert(add_unreachable(p, i));
      set_default_chunks(p, 3);
      if (c.change) c.change(p.data_dir());
      for (int i = 3; i < 5; ++i) ids.insert(add_unreachable(p, i));
      set_default_chunks(p, 5);
      ASSERT_EQ(ids.size(), 5u);
      if (c.noticed) {
        EXPECT_TRUE(p.wait_for_log(c.noticed, kNoticed)) << p.out();
      }

      // A second start still finds this one, brings its window forward and ends.
      {
        WendrillProcess second({.home = home.path(), .display = x.display()});
        auto code = second.wait_exit(kEnd);
        ASSERT_TRUE(code.has_value()) << second.out();
        EXPECT_EQ(*code, 0) << second.out() << second.err();
        EXPECT_NE(second.out().find("its window was brought forward"), std::string::npos) << second.out();
      }
      EXPECT_FALSE(p.wait_exit(0ms).has_value()) << "the first process ended";

      const auto aside = wendrill_test::set_aside_in(p.data_dir());
      if (c.set_aside) {
        EXPECT_EQ(aside.size(), 1u);
        EXPECT_TRUE(eventually([&] { return screen_pixels_of(x.display(), ui::palette::kDangerFill) > 10000; }, 60s));
      } else {
        EXPECT_TRUE(aside.empty());
      }
      p.signal(SIGTERM);
      ASSERT_EQ(p.wait_exit(kEnd), std::optional<int>(0)) << p.err();
    }
    // What a user copies to move to a new machine: the database file alone.
    const auto copy = read_a_copy_of(home / "data/wendrill.db", home / "copy/wendrill.db");
    EXPECT_EQ(copy.first, ids);
    EXPECT_EQ(copy.second, 5);

    WendrillProcess again({.home = home.path(), .display = x.display()});
    ASSERT_TRUE(again.window_serving()) << again.out() << again.err();
    EXPECT_EQ(again.listed_ids(), ids);
    EXPECT_EQ(json::parse(again.request("GET", "/api/settings").body).at("default_chunks"), 5);
    again.signal(SIGTERM);
    EXPECT_EQ(again.wait_exit(kEnd), std::optional<int>(0)) << again.err();
  }
}

std::optional<std::string> settings_row(const fs::path& db) {
  const auto rows = wendrill_test::select_rows(db, "SELECT json FROM settings WHERE id = 1");
  if (rows.empty()) return std::nullopt;
  return rows[0][0];
}

TEST(LostDatabase, AStoreThatCannotBeReadAtStartStillBringsUpTheWindowWithTheBanner) {
  wendrill_test::Xvfb x;
  if (!x.ok()) GTEST_SKIP() << "no Xvfb: " << x.error();
  const struct {
    const char* name;
    void (*prepare)(const fs::path& data);
    const char* problem;                    // the error the log and the banner name
    void (*after)(const WendrillProcess&);  // what holds once a download was added
  } cases[] = {
      {"a folder at the database path", [](const fs::path& data) { fs::create_directories(data / "wendrill.db/kept"); },
       "unable to open database file",
       [](const WendrillProcess& p) {
         // The folder is set aside with what it holds; a new database took the download.
         const auto aside = wendrill_test::set_aside_in(p.data_dir());
         ASSERT_EQ(aside.size(), 1u);
         EXPECT_TRUE(fs::is_directory(aside[0] / "kept"));
         EXPECT_EQ(stored_statuses(p.data_dir() / "wendrill.db").size(), 1u);
       }},
      {"a settings row that is not JSON",
       [](const fs::path& data) {
         auto store = open_store(data / "wendrill.db");
         ASSERT_TRUE(store);
         wendrill_core::DownloadJob job;
         job.id = wendrill_core::Uuid::new_v4();
         job.url = "http://127.0.0.1:9/kept.bin";
         job.filename = "kept.bin";
         job.save_path = (data / "kept.bin").string();
         job.status = wendrill_core::JobStatus::Paused;
         ASSERT_TRUE(wendrill_test::save_row(*store, job));
         ASSERT_TRUE(
             wendrill_test::exec_sql(data / "wendrill.db", "INSERT INTO settings (id, json) VALUES (1, 'not json')"));
       },
       "expected ident at line 1 column 2",
       [](const WendrillProcess& p) {
         // The defaults are in force, the stored job is listed, and the row stays as it was
         // until the user saves the settings.
         auto settings = json::parse(p.request("GET", "/api/settings").body);
         EXPECT_EQ(settings.at("default_chunks"), 8);
         EXPECT_EQ(json::parse(p.request("GET", "/api/downloads").body).size(), 2u);
         EXPECT_EQ(settings_row(p.data_dir() / "wendrill.db"), std::optional<std::string>("not json"));
         settings["default_chunks"] = 4;
         auto put = p.request("PUT", "/api/settings", settings.dump());
         EXPECT_EQ(put.status, 200) << put.body;
         const auto row = settings_row(p.data_dir() / "wendrill.db");
         ASSERT_TRUE(row.has_value());
         EXPECT_EQ(json::parse(*row).at("default_chunks"), 4);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    wendrill_test::TempDir home;
    fs::create_directories(home / "data");
    c.prepare(home / "data");

    WendrillProcess p({.home = home.path(), .display = x.display()});
    ASSERT_TRUE(p.window_serving()) << p.out() << p.err();
    EXPECT_NE(p.out().find(c.problem), std::string::npos) << p.out();
    EXPECT_TRUE(eventually([&] { return screen_pixels_of(x.display(), ui::palette::kDangerFill) > 10000; }, 60s));
    add_unreachable(p, 0);
    c.after(p);
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait_exit(kEnd), std::optional<int>(0)) << p.err();
  }
}

}  // namespace
}  // namespace wendrill

// The real program over a database it cannot write, run without root's permission
// override: it says so at start, refuses new downloads, captures, removals and resumes with
// the store's message and starts none. And over a data folder it cannot write: it opens
// the database for reading, lists its jobs and refuses every change in plain words.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <initializer_list>
#include <set>
#include <string>
#include <tuple>

#include "records/download_job.h"
#include "store/current_job_save.h"
#include "store/store.h"
#include "support/byte_pattern.h"
#include "support/nginx_fixture.h"
#include "support/temp_dir.h"
#include "support/xvfb.h"
#include "support/wendrill_process.h"

namespace wendrill {
namespace {
namespace fs = std::filesystem;
namespace wc = wendrill_core;
using namespace std::chrono_literals;
using nlohmann::json;

std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

TEST(ReadOnlyStore, IsReportedAndLosesNothingItAnsweredAsDone) {
  if (!fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "setpriv (util-linux) is missing";
  wendrill_test::Xvfb x;
  if (!x.ok()) GTEST_SKIP() << "no Xvfb: " << x.error();
  WENDRILL_REQUIRE_NGINX();
  wendrill_test::TempDir home;
  fs::create_directories(home / "www");
  ASSERT_TRUE(wendrill_test::write_pattern_file(home / "www/big.bin", 8 << 20));
  std::string error;
  auto nginx = wendrill_test::NginxServer::start({.root = home / "www"}, &error);
  ASSERT_TRUE(nginx) << error;

  // What an earlier run left: the settings and one paused download, in a file made read-only.
  const fs::path data = home / "data";
  wc::DownloadJob stored;
  stored.id = wc::Uuid::new_v4();
  stored.url = nginx->url("/slow/big.bin");
  stored.filename = "big.bin";
  stored.save_path = (home / "dl/big.bin").string();
  stored.chunk_count = 1;
  stored.status = wc::JobStatus::Paused;
  {
    auto store = open_store(data / "wendrill.db");
    ASSERT_TRUE(store.ok());
    AppSettings settings = default_settings();
    settings.download_dir = (home / "dl").string();
    settings.prompt_save_location = true;  // a capture waits for the user's choice
    ASSERT_TRUE(save_settings(*store, settings).ok());
    ASSERT_TRUE(save_current_job(*store, [&] { return std::optional(stored); }).ok());
  }
  ASSERT_EQ(::chmod((data / "wendrill.db").c_str(), 0444), 0);

  wendrill_test::WendrillProcess p({.home = home.path(), .display = x.display(), .without_root_override = true});
  ASSERT_TRUE(p.wait_for_log("starting native Windows UI", 30s)) << p.out() << p.err();
  EXPECT_NE(p.out().find("database is not writable"), std::string::npos) << p.out();
  ASSERT_TRUE(p.serving(30s));

  auto added = p.request("POST", "/api/downloads", json{{"url", nginx->url("/big.bin")}}.dump());
  EXPECT_EQ(added.status, 500) << added.body;
  EXPECT_NE(added.body.find("readonly"), std::string::npos) << added.body;
  auto listed = json::parse(p.request("GET", "/api/downloads").body);
  ASSERT_EQ(listed.size(), 1u) << listed.dump();
  EXPECT_EQ(listed[0].at("id"), stored.id.to_string());

  // A removal the store cannot record would bring the job back at the next start: refused,
  // and the job stays. A capture that asks the user first is refused as the add was.
  auto removed = p.request("DELETE", "/api/downloads/" + stored.id.to_string());
  EXPECT_EQ(removed.status, 500) << removed.body;
  EXPECT_NE(removed.body.find("readonly"), std::string::npos) << removed.body;
  EXPECT_EQ(p.request("GET", "/api/downloads/" + stored.id.to_string()).status, 200);
  auto captured = p.request("POST", "/api/capture", json{{"url", nginx->url("/big.bin")}}.dump());
  EXPECT_EQ(captured.status, added.status);
  EXPECT_EQ(captured.body, added.body);

  // A resume is answered only once it is saved: refused, and the download stays paused.
  auto resumed = p.request("POST", "/api/downloads/" + stored.id.to_string() + "/resume");
  EXPECT_EQ(resumed.status, 500) << resumed.body;
  EXPECT_NE(resumed.body.find("readonly"), std::string::npos) << resumed.body;
  EXPECT_EQ(json::parse(p.request("GET", "/api/downloads/" + stored.id.to_string()).body).at("status"), "paused");
  // The failing writes are logged once, however many were tried.
  EXPECT_EQ(count_of(p.out(), "database writes fail"), 1u) << p.out();
  for (const auto& entry : nginx->access_log()) {
    EXPECT_EQ(entry.request_line.find("GET /big.bin"), std::string::npos) << "the refused download started";
  }

  p.signal(SIGTERM);
  auto code = p.wait_exit(20s);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0) << p.err();
}

TEST(ReadOnlyStore, AFolderThatCannotBeWrittenListsItsJobsAndRefusesChanges) {
  if (!fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "setpriv (util-linux) is missing";
  wendrill_test::Xvfb x;
  if (!x.ok()) GTEST_SKIP() << "no Xvfb: " << x.error();
  wendrill_test::TempDir home;
  const fs::path data = home / "data";
  std::set<std::string> stored;
  {
    auto store = open_store(data / "wendrill.db");
    ASSERT_TRUE(store.ok());
    AppSettings settings = default_settings();
    settings.download_dir = (home / "dl").string();
    ASSERT_TRUE(save_settings(*store, settings).ok());
    for (const char* name : {"one.bin", "two.bin"}) {
      wc::DownloadJob job;
      job.id = wc::Uuid::new_v4();
      job.url = std::string("http://127.0.0.1:9/") + name;
      job.filename = name;
      job.save_path = (home / "dl" / name).string();
      job.status = wc::JobStatus::Paused;
      ASSERT_TRUE(save_current_job(*store, [&] { return std::optional(job); }).ok());
      stored.insert(job.id.to_string());
    }
    ASSERT_TRUE(close_store(*store).ok());
  }
  ASSERT_FALSE(fs::exists(data / "wendrill.db-wal"));
  // As a read-only mount is for everyone: nothing can be made in the folder.
  ASSERT_EQ(::chmod(data.c_str(), 0555), 0);
  struct Writable {
    fs::path folder;
    ~Writable() { ::chmod(folder.c_str(), 0700); }
  } writable_again{data};

  wendrill_test::WendrillProcess p({.home = home.path(), .display = x.display(), .without_root_override = true});
  ASSERT_TRUE(p.window_serving(30s)) << p.out() << p.err();
  EXPECT_EQ(p.listed_ids(), stored) << p.out();
  const std::string id = *stored.begin();
  constexpr const char* kWords = "the data folder is read-only";
  for (const auto& [method, path, body] : std::initializer_list<std::tuple<const char*, std::string, std::string>>{
           {"DELETE", "/api/downloads/" + id, ""},
           {"POST", "/api/downloads/" + id + "/resume", ""},
           {"POST", "/api/downloads", json{{"url", "http://127.0.0.1:9/three.bin"}}.dump()},
       }) {
    SCOPED_TRACE(std::string(method) + " " + path);
    auto answer = p.request(method, path, body);
    EXPECT_EQ(answer.status, 500) << answer.body;
    EXPECT_NE(answer.body.find(kWords), std::string::npos) << answer.body;
  }
  EXPECT_EQ(p.listed_ids(), stored);
  const json health = json::parse(p.request("GET", "/api/health").body);
  EXPECT_EQ(health.at("store").at("writable"), false) << health.dump();
  EXPECT_NE(health.at("store").value("error", "").find(kWords), std::string::npos) << health.dump();
  EXPECT_EQ(p.out().find("without a database"), std::string::npos) << p.out();

  p.signal(SIGTERM);
  EXPECT_EQ(p.wait_exit(20s), std::optional<int>(0)) << p.err();
  EXPECT_FALSE(fs::exists(data / "wendrill.db-wal"));
}

}  // namespace
}  // namespace wendrill

// The real program over a database it cannot write, run without root's permission
// override: it says so at start, refuses new downloads, captures and removals with the
// store's message and starts none, and reports the failed saves of a running job once.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>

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

  // A running download publishes every 250 ms; each save fails the same way.
  ASSERT_EQ(p.request("POST", "/api/downloads/" + stored.id.to_string() + "/resume").status, 200);
  ASSERT_TRUE(wendrill_test::eventually(
      [&] {
        auto j = json::parse(p.request("GET", "/api/downloads/" + stored.id.to_string()).body);
        return j.value("downloaded_bytes", std::uint64_t{0}) > 160 * 1024;
      },
      30s));
  EXPECT_EQ(count_of(p.out(), "failed to persist job"), 1u) << p.out();
  for (const auto& entry : nginx->access_log()) {
    EXPECT_EQ(entry.request_line.find("GET /big.bin"), std::string::npos) << "the refused download started";
  }

  p.signal(SIGTERM);
  auto code = p.wait_exit(20s);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0) << p.err();
}

}  // namespace
}  // namespace wendrill

// Downloads removed with their files from several clients while the real program is
// killed (SIGKILL) part way: after a restart every download it lists as completed still
// has its file. A kill may leave files whose downloads are gone, never the reverse.
#include <signal.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <thread>

#include "records/download_job.h"
#include "store/current_job_save.h"
#include "store/store.h"
#include "support/temp_dir.h"
#include "support/xvfb.h"
#include "support/wendrill_process.h"

namespace wendrill {
namespace {
namespace fs = std::filesystem;
namespace wc = wendrill_core;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr int kJobs = 200;
// Must be at least 1: it is also the stride by which the removals are shared out below.
constexpr int kClients = 4;

// The settings and kJobs completed downloads with their files, as an earlier run left them.
std::vector<wc::DownloadJob> seed(const fs::path& home) {
  auto store = open_store(home / "data" / "wendrill.db");
  EXPECT_TRUE(store.ok());
  AppSettings settings = default_settings();
  settings.download_dir = (home / "dl").string();
  EXPECT_TRUE(save_settings(*store, settings).ok());
  fs::create_directories(home / "dl");
  std::vector<wc::DownloadJob> jobs;
  for (int i = 0; i < kJobs; ++i) {
    wc::DownloadJob j;
    j.id = wc::Uuid::new_v4();
    j.filename = "f" + std::to_string(i) + ".bin";
    j.url = "http://127.0.0.1:9/" + j.filename;
    j.save_path = (home / "dl" / j.filename).string();
    // Both sizes match the four bytes of "done" written below, so the record and its file agree.
    j.total_bytes = j.downloaded_bytes = 4;
    j.status = wc::JobStatus::Completed;
    j.created_at = j.updated_at = 1000 + i;
    // The file comes before its record, so the seeded store never names a completed download whose
    // file is not there yet.
    EXPECT_TRUE(wendrill_test::write_file(j.save_path, "done"));
    // The callback copies j, which is why j may be moved into the list only after this call.
    EXPECT_TRUE(save_current_job(*store, [&] { return std::optional(j); }).ok());
    jobs.push_back(std::move(j));
  }
  return jobs;
}

TEST(RemoveCrash, EveryCompletedDownloadListedAfterAKillHasItsFile) {
  wendrill_test::Xvfb x;
  if (!x.ok()) GTEST_SKIP() << "no Xvfb: " << x.error();
  // The kill comes once this many removals were answered: early, mid-way, late.
  for (const int answered_before_kill : {1, 15, 60}) {
    SCOPED_TRACE("killed after " + std::to_string(answered_before_kill) + " answers");
    wendrill_test::TempDir home;
    const std::vector<wc::DownloadJob> jobs = seed(home.path());

    // Outlives the block because the count is compared with the listing after the restart.
    std::atomic<int> answered{0};
    {
      wendrill_test::WendrillProcess p({.home = home.path(), .display = x.display()});
      ASSERT_TRUE(p.serving()) << p.out() << p.err();
      std::atomic<bool> killed{false};
      std::vector<std::thread> clients;
      for (int c = 0; c < kClients; ++c) {
        // c is captured by value since the loop goes on changing it; the rest is shared by
        // reference and outlives the threads, which are joined in this block.
        clients.emplace_back([&, c] {
          // Each client takes its own jobs, client 1 for instance 1, 5, 9 up to 197, so no
          // download is asked for twice.
          for (int i = c; i < kJobs && !killed; i += kClients) {
            auto r = p.request("DELETE", "/api/downloads/" + jobs[i].id.to_string() + "?delete_file=true");
            // A removal cut off by the kill may have taken effect without being counted, so this
            // is a lower bound.
            if (r.status == 200) ++answered;
          }
        });
      }
      // Not an ASSERT: returning here would destroy joinable threads, which ends the whole test
      // program.
      EXPECT_TRUE(wendrill_test::eventually([&] { return answered >= answered_before_kill; }, 60s));
      EXPECT_TRUE(p.kill());
      // Set only after the kill, so that the clients are still sending removals when it lands.
      killed = true;
      for (auto& t : clients) t.join();
    }

    wendrill_test::WendrillProcess again({.home = home.path(), .display = x.display()});
    ASSERT_TRUE(again.serving()) << again.out() << again.err();
    const auto listed = json::parse(again.request("GET", "/api/downloads").body);
    std::size_t completed = 0;
    for (const auto& j : listed) {
      ASSERT_EQ(j.at("status"), "completed") << j.dump();
      ++completed;
      const std::string path = j.at("save_path");
      EXPECT_TRUE(fs::exists(path)) << "listed as completed without its file: " << path;
    }
    std::size_t files = 0;
    for (const auto& e : fs::directory_iterator(home / "dl")) files += e.is_regular_file() ? 1 : 0;
    EXPECT_GE(files, completed);
    // With 63 answers at most 137 downloads may be listed; 138 would make 201. Fewer is fine, as
    // unanswered removals may have gone through.
    EXPECT_LE(completed + static_cast<std::size_t>(answered.load()), static_cast<std::size_t>(kJobs))
        << "an answered removal came back";
    std::cout << "killed after " << answered.load() << " answered removals: " << completed << " of " << kJobs
              << " downloads left, " << files - completed << " files without a download\n";
  }
}

}  // namespace
}  // namespace wendrill

// The main window's operations against a real engine, store and loopback server:
// creating and removing jobs, the link refresh with its time-out, settings and captures.
#include "main/window_job_ops.h"

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "app/app_state.h"
#include "job/link_refresh.h"
#include "main/settings_hooks.h"
#include "store/current_job_save.h"
#include "store/store.h"
#include "support/eventually.h"
#include "support/engine_harness.h"
#include "support/http_test_server.h"
#include "support/recording_hooks.h"
#include "support/saved_row.h"
#include "support/temp_dir.h"

namespace {

using namespace wendrill;
namespace wc = wendrill_core;
using std::chrono::milliseconds;
using wendrill_test::HttpTestServer;

class WindowJobOps : public ::testing::Test {
 protected:
  void SetUp() override {
    auto store = open_store(temp_.path() / "wendrill.db");
    ASSERT_TRUE(store.ok());
    state_.emplace(AppState{harness_.engine(), std::move(*store), std::make_shared<SettingsCell>(default_settings()),
                            std::make_shared<PendingCaptures>(), std::make_shared<CaptureTimes>(),
                            std::make_shared<SharedPowerState>()});
    hooks_.jobs = job_operations(*state_, harness_.runtime(), milliseconds(700));
    hooks_.settings = settings_access(SettingsHandles{state_->engine, state_->store, state_->settings});
  }
  std::optional<wc::DownloadJob> row(const wc::Uuid& id) {
    auto rows = load_jobs(state_->store);
    if (!rows) return std::nullopt;
    for (const auto& j : *rows) {
      if (j.id == id) return j;
    }
    return std::nullopt;
  }
  bool stored(const wc::Uuid& id) { return row(id).has_value(); }
  // The hooks' answers, waited for on the test's thread.
  ui::CallResult<wc::DownloadJob> create(const wc::NewDownload& req) {
    return wendrill_test::answer_of(hooks_.jobs.create_job(req));
  }
  ui::CallResult<std::size_t> remove(const wc::Uuid& id, bool delete_files) {
    return wendrill_test::answer_of(hooks_.jobs.remove_jobs({id}, delete_files, std::make_shared<ui::CallProgress>()));
  }
  std::pair<bool, std::string> refresh(const wc::Uuid& id, const std::string& url) {
    auto r = wendrill_test::answer_of(hooks_.jobs.refresh_link(id, url));
    return r ? std::make_pair(true, *r) : std::make_pair(false, r.error().text);
  }
  // Runs `op` on its own thread while the store is held (as by a long write of another
  // writer) until `ended` holds for the engine's jobs; the store is let go in any case.
  void with_store_held(const std::function<void()>& op, const std::function<bool()>& ended) {
    std::promise<void> holding;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::thread holder([&] {
      (void)save_current_job(state_->store, [&]() -> std::optional<wc::DownloadJob> {
        holding.set_value();
        released.wait();
        return std::nullopt;
      });
    });
    holding.get_future().wait();
    std::thread worker(op);
    EXPECT_TRUE(wendrill_test::eventually(ended));
    release.set_value();
    worker.join();
    holder.join();
  }
  std::optional<wc::DownloadJob> only_job() {
    auto jobs = wc::list_jobs(harness_.engine());
    if (jobs.size() != 1) return std::nullopt;
    return jobs.front();
  }
  // A paused file job of 4096 bytes whose link was refused after its first KiB.
  wc::DownloadJob expired_job() {
    wc::DownloadJob j;
    j.id = wc::Uuid::new_v4();
    j.url = server_.url("/old.bin");
    j.filename = "old.bin";
    j.save_path = (harness_.download_dir() / "old.bin").string();
    j.total_bytes = 4096;
    j.downloaded_bytes = 1024;
    j.chunks = {{0, 0, 4095, 1024}};
    j.chunk_count = 1;
    j.supports_range = true;
    j.status = wc::JobStatus::Paused;
    j.link_expired = true;
    j.created_at = j.updated_at = 1;
    wc::restore_job(harness_.engine(), j);
    return j;
  }

  wendrill_test::TempDir temp_{"wendrill-window-ops"};
  wendrill_test::EngineHarness harness_;
  HttpTestServer server_;
  std::optional<AppState> state_;
  ui::MainWindowHooks hooks_;
};

TEST_F(WindowJobOps, LinkRefreshOutcomes) {
  server_.on("/same.bin", wendrill_test::pattern_handler({.size = 4096}));
  server_.on("/other.bin", wendrill_test::pattern_handler({.size = 5000}));
  server_.on("/slow.bin", [](const wendrill_test::RecordedRequest&) {
    wendrill_test::Reply r;
    r.delay = milliseconds(60000);
    return r;
  });
  const wc::DownloadJob job = expired_job();

  auto r = refresh(job.id, "");
  EXPECT_FALSE(r.first);
  EXPECT_TRUE(r.second.starts_with("invalid url")) << r.second;

  r = refresh(job.id, server_.url("/other.bin"));
  EXPECT_EQ(r, std::make_pair(false, std::string(wc::kDifferentFileText)));

  const auto t0 = std::chrono::steady_clock::now();
  r = refresh(job.id, server_.url("/slow.bin"));
  EXPECT_EQ(r, std::make_pair(false, std::string("The new link did not answer in time")));
  // Far from both the limit and the answer, so a busy machine cannot blur the two.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, milliseconds(10000));
  EXPECT_TRUE(harness_.job(job.id).link_expired);
  EXPECT_FALSE(stored(job.id));

  r = refresh(job.id, server_.url("/same.bin"));
  EXPECT_EQ(r, std::make_pair(true, std::string("Download resumed with the new link")));
  EXPECT_TRUE(stored(job.id));
  const wc::DownloadJob after = harness_.job(job.id);
  EXPECT_FALSE(after.link_expired);
  EXPECT_EQ(after.url, server_.url("/same.bin"));
  harness_.wait_for_status(job.id, wc::JobStatus::Completed);
}

// The window's saves write the job as it is when its row is written: a job that ended
// before the save came through is stored ended, not as the window last saw it.
// The New download form's size probe runs as one of the engine's tasks with the engine's
// client: its answer arrives, and a probe dropped while its server holds the answer ends
// at once, so neither a changed link nor the engine's end waits for it.
TEST_F(WindowJobOps, TheSizeProbeIsAnEngineTaskThatEndsWhenDropped) {
  server_.on("/sized.bin", [](const wendrill_test::RecordedRequest&) {
    wendrill_test::Reply r;
    r.body = std::string(3000, 's');
    return r;
  });
  server_.on("/held.bin", [](const wendrill_test::RecordedRequest&) {
    wendrill_test::Reply r;
    r.delay = milliseconds(30'000);
    return r;
  });
  ProbeRun sized = hooks_.jobs.probe_link_size(server_.url("/sized.bin"), {});
  ASSERT_TRUE(wendrill_test::eventually([&] { return sized.ended(); }, std::chrono::seconds(10)));
  EXPECT_EQ(sized.take(), SizeProbe{size_probe::Known{3000}});
  ASSERT_EQ(server_.request_count(), 1u);
  EXPECT_EQ(server_.requests()[0].header("User-Agent"), "Wendrill/1.0");

  std::optional<ProbeRun> held = hooks_.jobs.probe_link_size(server_.url("/held.bin"), {});
  ASSERT_TRUE(server_.wait_for_requests(2, std::chrono::seconds(10)));
  EXPECT_EQ(harness_.engine().running_tasks(), 1u);
  held.reset();
  EXPECT_TRUE(
      wendrill_test::eventually([&] { return harness_.engine().running_tasks() == 0; }, std::chrono::seconds(20)));
  EXPECT_EQ(server_.request_count(), 2u);  // no one-byte GET after the held HEAD
}

TEST_F(WindowJobOps, SavesWriteTheRecordAsItIsWhenTheRowIsWritten) {
  server_.on("/a.bin", wendrill_test::pattern_handler({.size = 2048}));
  server_.on("/same.bin", wendrill_test::pattern_handler({.size = 4096}));
  auto completed = [&] {
    auto j = only_job();
    return j && j->status == wc::JobStatus::Completed;
  };

  wc::NewDownload req;
  req.url = server_.url("/a.bin");
  std::optional<ui::CallResult<wc::DownloadJob>> created;
  with_store_held([&] { created = create(req); }, completed);
  ASSERT_TRUE(created && created->ok());
  EXPECT_EQ((*created)->status, wc::JobStatus::Queued);
  auto saved = row((*created)->id);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->status, wc::JobStatus::Completed) << "the window stored the job as it was when added";
  EXPECT_TRUE(remove((*created)->id, false).ok());

  const wc::DownloadJob job = expired_job();
  std::pair<bool, std::string> refreshed;
  with_store_held([&] { refreshed = refresh(job.id, server_.url("/same.bin")); }, completed);
  EXPECT_TRUE(refreshed.first) << refreshed.second;
  saved = row(job.id);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->status, wc::JobStatus::Completed) << "the window stored the job as the refresh left it";
}

// The row goes before the file: while the store keeps a job's row, the removal changes
// nothing: the job stays listed, with its file.
TEST_F(WindowJobOps, ARowTheStoreKeepsKeepsItsFile) {
  server_.on("/k.bin", wendrill_test::pattern_handler({.size = 2048}));
  wc::NewDownload req;
  req.url = server_.url("/k.bin");
  auto created = create(req);
  ASSERT_TRUE(created.ok()) << created.error();
  harness_.wait_for_status(created->id, wc::JobStatus::Completed);
  ASSERT_TRUE(wendrill_test::exec_sql(temp_.path() / "wendrill.db", wendrill_test::kKeepJobRows));

  (void)remove(created->id, true);
  EXPECT_EQ(wc::list_jobs(harness_.engine()).size(), 1u);
  EXPECT_TRUE(stored(created->id));
  EXPECT_TRUE(std::filesystem::exists(created->save_path)) << "a stored completed job lost its file";
}

// Adding decides auto-sort, for the form and the browser prompt alike: on when the setting is
// on and the folder asked for is none or the default one as written (letter case counts).
TEST_F(WindowJobOps, AutoSortFollowsTheFolderAndTheSetting) {
  server_.on("/s.bin", wendrill_test::pattern_handler({.size = 2048}));
  const std::string home = (harness_.dir() / "Downloads" / "WendrillDownloads").string();
  const std::string lower = (harness_.dir() / "Downloads" / "wendrilldownloads").string();
  struct Case {
    std::optional<std::string> folder;
    bool sort_enabled;
    bool expected;
  };
  const Case cases[] = {
      {home + "//", true, true},  {lower, true, false},         {(harness_.dir() / "chosen").string(), true, false},
      {std::nullopt, true, true}, {std::nullopt, false, false},
  };
  for (const Case& c : cases) {
    AppSettings s = state_->settings->read();
    s.download_dir = home;
    s.sort_enabled = c.sort_enabled;
    state_->settings->write(s);
    wc::NewDownload req;
    req.url = server_.url("/s.bin");
    req.save_dir = c.folder;
    auto created = create(req);
    ASSERT_TRUE(created.ok()) << created.error();
    EXPECT_EQ(created->auto_sort, c.expected) << c.folder.value_or("(none)") << " sort " << c.sort_enabled;
    EXPECT_TRUE(remove(created->id, true).ok());
  }
}

TEST_F(WindowJobOps, CreateRemoveSettingsAndCaptures) {
  server_.on("/a.bin", wendrill_test::pattern_handler({.size = 2048}));
  wc::NewDownload req;
  req.url = server_.url("/a.bin");
  req.save_dir = (harness_.dir() / "picked").string();
  auto created = create(req);
  ASSERT_TRUE(created.ok()) << created.error();
  EXPECT_TRUE(stored(created->id));
  harness_.wait_for_status(created->id, wc::JobStatus::Completed);
  EXPECT_TRUE(std::filesystem::exists(created->save_path));

  EXPECT_TRUE(remove(created->id, true).ok());
  EXPECT_FALSE(stored(created->id));
  EXPECT_FALSE(std::filesystem::exists(created->save_path));
  EXPECT_TRUE(wc::list_jobs(harness_.engine()).empty());
  EXPECT_TRUE(remove(created->id, true).ok());  // already gone: nothing happens, and nothing is refused

  req.url = "not a link";
  auto refused = create(req);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().text.starts_with("invalid url")) << refused.error();

  EXPECT_EQ(hooks_.settings.read_settings(), state_->settings->read());

  {
    std::lock_guard lock(state_->pending_captures->mutex);
    state_->pending_captures->queue.push_back({"https://e.test/1", std::nullopt});
    state_->pending_captures->queue.push_back({"https://e.test/2", "two.bin"});
  }
  auto first = hooks_.jobs.take_pending_capture();
  auto second = hooks_.jobs.take_pending_capture();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->url, "https://e.test/1");
  EXPECT_EQ(second->filename, "two.bin");
  EXPECT_FALSE(hooks_.jobs.take_pending_capture());
}

}  // namespace

// The Queue and Files pages, the New download form and the dialogs drawn in a
// headless ImGui context: clicks and keys held over frames, then what the
// window's state and its hooks show.
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/white_space.h"
#include "platform/default_handler.h"
#include "support/temp_dir.h"
#include "support/eventually.h"
#include "support/headless_ui.h"
#include "support/main_window_headless.h"
#include "support/http_test_server.h"
#include "support/recording_hooks.h"
#include "ui/main_window.h"
#include "ui/modal_dialogs.h"
#include "ui/settings_page.h"
#include "ui/shell_model.h"
#include "app/save_folder_rule.h"
#include "window/size_probe.h"

namespace {

using namespace wendrill::ui;
using std::chrono::milliseconds;
using wendrill_test::HeadlessUi;

JobId id_of(int n) { return wendrill_test::numbered_job_id(n); }

Job job(int n, std::string name, JobStatus status, std::int64_t created = 100) {
  Job j;
  j.id = id_of(n);
  j.filename = std::move(name);
  j.url = "https://example.com/files/" + j.filename;
  j.save_path = "/home/user/Downloads/WendrillDownloads/" + j.filename;
  j.status = status;
  j.created_at = created;
  j.total_bytes = 4 << 20;
  j.downloaded_bytes = 1 << 20;
  return j;
}

// HOME set for one test, then put back as it was.
class HomeFor {
 public:
  explicit HomeFor(const char* home) {
    if (const char* h = std::getenv("HOME")) before_ = h;
    setenv("HOME", home, 1);
  }
  ~HomeFor() {
    if (before_) {
      setenv("HOME", before_->c_str(), 1);
    } else {
      unsetenv("HOME");
    }
  }
  HomeFor(const HomeFor&) = delete;
  HomeFor& operator=(const HomeFor&) = delete;

 private:
  std::optional<std::string> before_;
};

class PagesHeadless : public ::testing::Test {
 protected:
  void SetUp() override {
    app_.hooks = engine_.hooks();
    app_.new_download.texts.chunks = "8";
  }
  void TearDown() override { EXPECT_TRUE(wendrill_test::size_probes_ended(app_)); }
  // The jobs as the window's copy, as refresh_jobs would take them.
  void set_jobs(std::vector<Job> jobs) {
    engine_.jobs = std::move(jobs);
    app_.model.jobs.replace_all(engine_.jobs);
  }
  // One frame of the window: the pending capture intake, then the layout.
  HeadlessUi::Draw frame() {
    return [this] {
      take_pending_capture(app_);
      layout_main_window(app_);
    };
  }
  // Frames until `done` holds after one; a deadline, since some of what the window shows
  // comes from other threads (the link's size probe).
  bool settle(const std::function<bool()>& done) {
    return wendrill_test::eventually([&] {
      ui_.frame(frame());
      return done();
    });
  }
  // The New download form's link has been probed (or found no link) and the finding is
  // drawn: the size line under the link field, which moves everything below it, stays.
  bool probe_at_rest() {
    const auto& probe = app_.new_download.size_probe;
    const bool rest = settle([&] {
      return probe.probed_url == wendrill_core::trim_white_space(app_.new_download.texts.url) &&
             !std::holds_alternative<wendrill::size_probe::Checking>(probe.shown);
    });
    ui_.frame(frame());  // the finding may have landed after the last frame was laid out
    return rest;
  }
  std::string status() const { return app_.shell.status ? app_.shell.status->text : ""; }

  wendrill_test::RecordingHooks engine_;
  MainApp app_;
  HeadlessUi ui_;
};

// What the size probe finds is shown on a line kept for it: the buttons below do not
// move under the user's pointer when the finding comes.
TEST_F(PagesHeadless, TheSizeLineMovesNoButtonOfTheForm) {
  ui_.frame(frame());
  ASSERT_TRUE(ui_.click_text(frame(), "New download"));
  ASSERT_TRUE(settle([&] { return app_.new_download.open && ImGui::GetIO().WantTextInput; }));
  ui_.frame(frame());
  const std::optional<ImRect> before = ui_.find_text("Start download");
  ASSERT_TRUE(before);
  ui_.type(frame(), "http://127.0.0.1:9/a.bin");
  ASSERT_TRUE(probe_at_rest());
  ASSERT_FALSE(wendrill::size_probe_text(app_.new_download.size_probe).empty());
  const std::optional<ImRect> after = ui_.find_text("Start download");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->Min.y, before->Min.y);
  ASSERT_TRUE(ui_.click_text(frame(), "Cancel"));
}

TEST_F(PagesHeadless, FormOpensFocusedEnterStartsCancelLeavesNoJob) {
  ui_.frame(frame());
  ASSERT_TRUE(ui_.click_text(frame(), "New download"));
  // The link field has the keyboard at once: typing goes into it.
  ASSERT_TRUE(settle([&] { return app_.new_download.open && ImGui::GetIO().WantTextInput; }));
  ui_.type(frame(), "  http://127.0.0.1:9/a.bin ");
  EXPECT_EQ(app_.new_download.texts.url, "  http://127.0.0.1:9/a.bin ");
  ui_.press_key(frame(), ImGuiKey_Enter);
  ASSERT_EQ(engine_.created.size(), 1u);
  EXPECT_EQ(engine_.created[0].url, "http://127.0.0.1:9/a.bin");
  EXPECT_EQ(engine_.created[0].chunks, 8u);
  EXPECT_FALSE(app_.new_download.open);
  EXPECT_EQ(status(), "Download started");
  EXPECT_EQ(app_.new_download.texts.url, "");

  // Opened again: Escape and a click beside the form leave it open; typed,
  // then cancelled, it creates nothing and keeps the text for next time.
  ASSERT_TRUE(ui_.click_text(frame(), "New download"));
  ASSERT_TRUE(settle([] { return ImGui::GetIO().WantTextInput; }));
  ui_.press_key(frame(), ImGuiKey_Escape);
  ui_.click_at(frame(), ImVec2(100, 780));
  EXPECT_TRUE(app_.new_download.open);
  ASSERT_TRUE(ui_.click_text(frame(), "https://"));  // the link field's hint
  ASSERT_TRUE(settle([] { return ImGui::GetIO().WantTextInput; }));
  ui_.type(frame(), "ftp://elsewhere/b.bin");
  ASSERT_TRUE(probe_at_rest());
  ASSERT_TRUE(ui_.click_text(frame(), "Cancel"));
  EXPECT_FALSE(app_.new_download.open);
  EXPECT_EQ(engine_.created.size(), 1u);
  EXPECT_EQ(app_.new_download.texts.url, "ftp://elsewhere/b.bin");

  // A blank link: the error in the form, nothing sent.
  app_.new_download.texts.url = "   ";
  ASSERT_TRUE(ui_.click_text(frame(), "New download"));
  ASSERT_TRUE(settle([&] { return ui_.shows("Start download"); }));
  ASSERT_TRUE(probe_at_rest());
  ASSERT_TRUE(ui_.click_text(frame(), "Start download"));
  EXPECT_TRUE(app_.new_download.open);
  ASSERT_TRUE(settle([&] { return ui_.shows("Paste a file URL first."); }));
  EXPECT_EQ(engine_.created.size(), 1u);
}

TEST_F(PagesHeadless, RowActionsByStatus) {
  struct Case {
    JobStatus status;
    std::vector<std::string> shown, hidden;
  };
  const std::vector<Case> cases = {
      {JobStatus::Downloading, {"Pause", "Details", "Stop", "Remove"}, {"Resume", "Open folder"}},
      {JobStatus::Paused, {"Resume", "Stop"}, {"Pause", "Open folder"}},
      {JobStatus::Failed, {"Resume", "Stop"}, {"Pause", "Open folder"}},
      // A finished file is never stopped: that would mark it cancelled.
      {JobStatus::Completed, {"Open folder", "Remove"}, {"Stop", "Resume", "Pause"}},
      {JobStatus::Cancelled, {"Stop", "Details"}, {"Resume", "Pause", "Open folder"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.status));
    set_jobs({job(1, "row.bin", c.status)});
    ui_.frame(frame());
    ui_.frame(frame());
    for (const auto& s : c.shown) EXPECT_TRUE(ui_.shows(s)) << s;
    for (const auto& s : c.hidden) EXPECT_FALSE(ui_.shows(s)) << s;
  }
  // The buttons act after the frame, on the job's id.
  set_jobs({job(1, "row.bin", JobStatus::Downloading)});
  ui_.frame(frame());
  ASSERT_TRUE(ui_.click_text(frame(), "Pause"));
  ASSERT_TRUE(ui_.click_text(frame(), "Stop"));
  EXPECT_EQ(engine_.paused, std::vector<JobId>{id_of(1)});
  EXPECT_EQ(engine_.cancelled, std::vector<JobId>{id_of(1)});
  set_jobs({job(1, "row.bin", JobStatus::Completed)});
  ui_.frame(frame());
  ASSERT_TRUE(ui_.click_text(frame(), "Open folder"));
  EXPECT_EQ(engine_.opened_folders, std::vector<std::string>{"/home/user/Downloads/WendrillDownloads"});
}

TEST_F(PagesHeadless, EachDialogAppliesOrCancels) {
  struct Case {
    const char* row_button;
    std::string typed;  // replaces the field's text when not empty
    const char* confirm;
    std::function<void(const wendrill_test::RecordingHooks&, const std::string& status)> check;
  };
  const JobId id = id_of(1);
  const std::vector<Case> cases = {
      {"Speed limit", " 512 ", "Apply",
       [&](const auto& e, const std::string& s) {
         EXPECT_EQ(e.limits, (decltype(e.limits){{id, 524288}}));
         EXPECT_EQ(s, "Speed limit updated");
       }},
      {"Speed limit", "fast", "Apply",
       [&](const auto& e, const std::string&) {
         EXPECT_EQ(e.limits, (decltype(e.limits){{id, std::nullopt}}));
       }},
      {"Speed limit", "", "Cancel", [&](const auto& e, const std::string&) { EXPECT_TRUE(e.limits.empty()); }},
      {"Auto-delete", "2", "Apply",
       [&](const auto& e, const std::string& s) {
         EXPECT_EQ(e.auto_deletes, (decltype(e.auto_deletes){{id, 7200}}));
         EXPECT_EQ(s, "Auto-delete updated");
       }},
      {"Auto-delete", "", "Cancel", [&](const auto& e, const std::string&) { EXPECT_TRUE(e.auto_deletes.empty()); }},
      {"Remove", "", "List only",
       [&](const auto& e, const std::string& s) {
         EXPECT_EQ(e.removed, (decltype(e.removed){{id, false}}));
         EXPECT_EQ(s, "Removed");
       }},
      {"Remove", "", "Delete file",
       [&](const auto& e, const std::string&) {
         EXPECT_EQ(e.removed, (decltype(e.removed){{id, true}}));
       }},
      {"Remove", "", "Cancel", [&](const auto& e, const std::string&) { EXPECT_TRUE(e.removed.empty()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.row_button) + " / " + c.confirm + " '" + c.typed + "'");
    engine_ = wendrill_test::RecordingHooks{};
    // A named fresh window state: at -O3 GCC 12 takes the strings of an assigned temporary
    // as read before they are written (-Wmaybe-uninitialized).
    MainApp fresh;
    std::swap(app_, fresh);
    app_.hooks = engine_.hooks();
    Job j = job(1, "one.bin", JobStatus::Paused);
    j.speed_limit_bps = 1500;
    j.auto_delete_after_secs = 5400;
    set_jobs({j});
    ui_.frame(frame());
    ASSERT_TRUE(ui_.click_text(frame(), c.row_button));
    ASSERT_TRUE(settle([&] { return dialog_open(app_); }));
    if (c.row_button == std::string("Speed limit")) {  // whole KB/s
      EXPECT_EQ(app_.modal.get<SpeedLimitDialog>()->text, "1");
    }
    if (c.row_button == std::string("Auto-delete")) {  // whole hours
      EXPECT_EQ(app_.modal.get<AutoDeleteDialog>()->text, "1");
    }
    if (!c.typed.empty()) {
      // The dialog's field has the keyboard when it opens.
      ASSERT_TRUE(settle([] { return ImGui::GetIO().WantTextInput; }));
      ui_.press_key(frame(), ImGuiKey_A, true);
      ui_.type(frame(), c.typed);
    }
    ASSERT_TRUE(ui_.click_text(frame(), c.confirm));
    ASSERT_TRUE(settle([&] { return !dialog_open(app_); }));
    c.check(engine_, status());
    EXPECT_TRUE(engine_.cancelled.empty());
  }
}

TEST_F(PagesHeadless, CtrlAThenDeleteAsksBeforeRemoving) {
  set_jobs({job(1, "a.zip", JobStatus::Downloading, 300), job(2, "b.iso", JobStatus::Paused, 200),
            job(3, "c.pdf", JobStatus::Completed, 100)});
  ui_.frame(frame());
  ui_.press_key(frame(), ImGuiKey_A, true);
  EXPECT_EQ(app_.model.selected, (std::set<JobId>{id_of(1), id_of(2), id_of(3)}));
  EXPECT_TRUE(ui_.shows("3 selected"));
  ui_.press_key(frame(), ImGuiKey_Delete);
  ASSERT_TRUE(app_.modal.get<RemoveSelectedDialog>());
  EXPECT_EQ(app_.modal.get<RemoveSelectedDialog>()->ids.size(), 3u);
  EXPECT_TRUE(engine_.removed.empty());  // asked, not done
  ASSERT_TRUE(settle([&] { return ui_.shows("Remove 3 downloads from the list?"); }));
  EXPECT_TRUE(ui_.shows("Remove from list"));
  // It opens with the keyboard on "Cancel": Enter right away removes nothing.
  ui_.press_key(frame(), ImGuiKey_Enter);
  ASSERT_TRUE(settle([&] { return !app_.modal.get<RemoveSelectedDialog>(); }));
  EXPECT_TRUE(engine_.removed.empty());
  ui_.press_key(frame(), ImGuiKey_Delete);
  ASSERT_TRUE(settle([&] { return ui_.shows("Remove 3 downloads from the list?"); }));
  ASSERT_TRUE(ui_.click_text(frame(), "Also delete the files from disk"));
  ASSERT_TRUE(settle([&] { return ui_.shows("Remove and delete files"); }));
  ASSERT_TRUE(ui_.click_text(frame(), "Remove and delete files"));
  EXPECT_EQ(engine_.removed.size(), 3u);
  for (const auto& r : engine_.removed) EXPECT_TRUE(r.second);
  EXPECT_EQ(status(), "Removed 3 downloads");
  EXPECT_TRUE(app_.model.selected.empty());
  EXPECT_FALSE(app_.modal.get<RemoveSelectedDialog>());

  // Behind an open dialog the page's shortcuts do nothing.
  ASSERT_TRUE(ui_.click_text(frame(), "Speed limit"));
  ASSERT_TRUE(settle([&] { return app_.modal.get<SpeedLimitDialog>(); }));
  ui_.press_key(frame(), ImGuiKey_A, true);
  EXPECT_TRUE(app_.model.selected.empty());
  app_.model.selected = {id_of(2)};
  ui_.press_key(frame(), ImGuiKey_Delete);
  EXPECT_FALSE(app_.modal.get<RemoveSelectedDialog>());
}

// A list long enough to be drawn in part, changed a job at a time as the engine's feed names
// them: what the pages keep from frame to frame (the rows of a tab and a search, their places,
// the Monitor page's list, the top bar's figures) follows each change in the very next frame.
TEST_F(PagesHeadless, RowsAndFiguresFollowEachChangeAtOnce) {
  std::deque<wendrill::JobChanges> feed;
  app_.hooks.jobs.take_job_changes = [&feed] {
    wendrill::JobChanges next;
    if (!feed.empty()) {
      next = std::move(feed.front());
      feed.pop_front();
    }
    return next;
  };
  std::vector<Job> jobs;  // file-0 the newest; the even ones paused, the odd ones done
  for (int n = 0; n < 40; ++n) {
    jobs.push_back(
        job(n, "file-" + std::to_string(n) + ".bin", n % 2 ? JobStatus::Completed : JobStatus::Paused, 1000 - n));
  }
  feed.push_back({true, jobs, {}});
  refresh_jobs(app_);
  ui_.frame(frame());
  const auto changed = [&](int n, JobStatus status) {
    Job j = jobs[static_cast<std::size_t>(n)];
    j.status = status;
    j.speed_bps = status == JobStatus::Downloading ? 5000 : 0;
    j.downloaded_bytes += 1000;
    feed.push_back({false, {j}, {}});
  };
  struct Step {
    const char* what;
    std::function<void()> act;
    std::vector<std::string> shown, hidden;
  };
  const std::vector<Step> steps = {
      {"the Paused tab", [&] { app_.queue.view.filter = kPaused; }, {"file-0.bin", "file-2.bin"}, {"file-1.bin"}},
      {"a paused job completes",
       [&] { changed(0, JobStatus::Completed); },
       {"file-2.bin", "file-4.bin"},
       {"file-0.bin"}},
      {"the Active tab, nothing running",
       [&] { app_.queue.view.filter = kActive; },
       {"No downloads yet"},
       {"file-2.bin"}},
      {"a job starts", [&] { changed(5, JobStatus::Downloading); }, {"file-5.bin"}, {"No downloads yet"}},
      {"the Monitor page lists it",
       [&] { app_.shell.page = Page::kMonitor; },
       {"file-5.bin"},
       {"No active transfers."}},
      {"it is removed",
       [&] {
         feed.push_back({false, {}, {id_of(5)}});
       },
       {"No active transfers."},
       {"file-5.bin"}},
      {"back on the Queue, every tab, a search typed",
       [&] {
         app_.shell.page = Page::kQueue;
         app_.queue.view.filter = kAll;
         ui_.frame(frame());
         ASSERT_TRUE(ui_.click_text(frame(), "Filter by name or URL"));
         ui_.type(frame(), "file-3");
       },
       {"file-3.bin", "file-30.bin"},
       {"file-2.bin", "file-4.bin"}},
      {"a new job that matches comes first",
       [&] {
         feed.push_back({false, {job(77, "file-3-new.bin", JobStatus::Queued, 2000)}, {}});
       },
       {"file-3-new.bin", "file-3.bin"},
       {"file-2.bin"}},
      {"oldest first",
       [&] { app_.queue.view.newest_first = false; },
       {"file-39.bin", "file-38.bin"},
       {"file-3-new.bin"}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.act();
    refresh_jobs(app_);
    ui_.frame(frame());
    for (const auto& t : step.shown) EXPECT_TRUE(ui_.shows(t)) << t;
    for (const auto& t : step.hidden) EXPECT_FALSE(ui_.shows(t)) << t;
    const ShellStats kept = app_.model.jobs.stats(), counted = compute_stats(app_.model.jobs);
    EXPECT_EQ(kept.active, counted.active);
    EXPECT_EQ(kept.completed, counted.completed);
    EXPECT_EQ(kept.throughput_bps, counted.throughput_bps);
    EXPECT_EQ(kept.transferred, counted.transferred);
  }
  EXPECT_EQ(app_.model.jobs.stats().completed, 20u);  // the odd ones but file-5, and file-0
}

TEST_F(PagesHeadless, FilesPageListsCompletedJobsOnTheSharedToolbar) {
  app_.shell.page = Page::kFiles;
  set_jobs({job(1, "running.bin", JobStatus::Downloading)});
  ui_.frame(frame());
  EXPECT_TRUE(ui_.shows("No completed files yet."));
  EXPECT_FALSE(ui_.shows("Select all"));

  Job done = job(2, "done.pdf", JobStatus::Completed);
  done.auto_delete_after_secs = 7200;
  set_jobs({job(1, "running.bin", JobStatus::Downloading), done, job(3, "kept.iso", JobStatus::Completed)});
  ui_.frame(frame());
  EXPECT_TRUE(ui_.shows("done.pdf"));
  EXPECT_TRUE(ui_.shows("Kept until you remove it"));
  EXPECT_FALSE(ui_.shows("running.bin"));
  // Ctrl+A takes the completed jobs; a job ticked on Queue stays in the count.
  app_.model.selected = {id_of(1)};
  ui_.press_key(frame(), ImGuiKey_A, true);
  EXPECT_EQ(app_.model.selected, (std::set<JobId>{id_of(1), id_of(2), id_of(3)}));
  EXPECT_TRUE(ui_.shows("3 selected"));
  ASSERT_TRUE(ui_.click_text(frame(), "Clear"));
  EXPECT_TRUE(app_.model.selected.empty());

  // "Auto-delete" opens an empty field whatever the job has; "Delete file" asks first.
  ASSERT_TRUE(ui_.click_text(frame(), "Auto-delete"));
  ASSERT_TRUE(app_.modal.get<AutoDeleteDialog>());
  EXPECT_EQ(app_.modal.get<AutoDeleteDialog>()->id, id_of(2));
  EXPECT_EQ(app_.modal.get<AutoDeleteDialog>()->text, "");
  ASSERT_TRUE(settle([&] { return ui_.shows("Hours after completion, empty = keep"); }));
  ASSERT_TRUE(ui_.click_text(frame(), "Cancel"));
  ASSERT_TRUE(settle([&] { return !dialog_open(app_); }));
  ASSERT_TRUE(ui_.click_text(frame(), "Delete file", 1));
  ASSERT_TRUE(app_.modal.get<RemoveDialog>());
  EXPECT_EQ(app_.modal.get<RemoveDialog>()->id, id_of(3));
  EXPECT_TRUE(engine_.removed.empty());
}

// One dialog at a time: a click behind the open one reaches nothing, and a capture that
// arrives meanwhile waits in its queue until that dialog closes, then opens.
TEST_F(PagesHeadless, ACaptureWaitsForTheOpenDialog) {
  app_.shell.page = Page::kFiles;
  set_jobs({job(1, "kept.iso", JobStatus::Completed)});
  ui_.frame(frame());
  ASSERT_TRUE(ui_.click_text(frame(), "Delete file"));
  ASSERT_TRUE(settle([&] { return ui_.shows("Remove kept.iso from the list?"); }));
  ASSERT_TRUE(ui_.click_text(frame(), "Auto-delete"));  // drawn behind the dialog, it takes no click
  ASSERT_TRUE(app_.modal.get<RemoveDialog>());

  // Every frame takes a pending capture when it may.
  engine_.captures = {{"https://cdn.test/late.bin", "late.bin"}};
  ui_.frame(frame());
  EXPECT_EQ(engine_.captures.size(), 1u);
  EXPECT_EQ(engine_.shows, 0);
  EXPECT_TRUE(ui_.shows("Remove kept.iso from the list?"));
  EXPECT_FALSE(ui_.shows("Choose where to save this file, then start the download."));

  ASSERT_TRUE(ui_.click_text(frame(), "Cancel"));
  ASSERT_TRUE(settle([&] { return ui_.shows("Choose where to save this file, then start the download."); }));
  EXPECT_FALSE(ui_.shows("Remove kept.iso from the list?"));
  ASSERT_TRUE(app_.modal.get<BrowserPrompt>());
  EXPECT_EQ(app_.modal.get<BrowserPrompt>()->url, "https://cdn.test/late.bin");
  EXPECT_TRUE(engine_.captures.empty());
  EXPECT_EQ(engine_.shows, 1);
  EXPECT_TRUE(engine_.removed.empty());
}

TEST_F(PagesHeadless, PendingCaptureOpensBrowserDownloadAndStartKeepsItsHeaders) {
  engine_.settings.download_dir = "/home/user/Downloads/WendrillDownloads";
  const std::vector<wendrill_core::HeaderPair> headers = {{"Referer", "https://site.test/page"},
                                                          {"User-Agent", "Browser/9"}};
  engine_.captures = {{"https://cdn.test/one.bin", "one.bin", headers, "https://site.test/page", std::nullopt},
                      {"https://cdn.test/two.bin", std::nullopt, {}, std::nullopt, wendrill_core::JobKind::Hls}};
  ui_.frame(frame());
  ASSERT_TRUE(app_.modal.get<BrowserPrompt>());
  EXPECT_EQ(engine_.shows, 1);  // brought forward
  ASSERT_TRUE(settle([&] { return ui_.shows("Choose where to save this file, then start the download."); }));
  EXPECT_EQ(engine_.captures.size(), 1u);  // the second waits while the dialog is open
  ASSERT_TRUE(ui_.click_text(frame(), "Start download"));
  ASSERT_EQ(engine_.created.size(), 1u);
  const wendrill_core::NewDownload& r = engine_.created[0];
  EXPECT_EQ(r.url, "https://cdn.test/one.bin");
  EXPECT_EQ(r.filename, "one.bin");
  EXPECT_EQ(r.save_dir, "/home/user/Downloads/WendrillDownloads");
  EXPECT_EQ(r.headers, headers);
  EXPECT_EQ(r.page_url, "https://site.test/page");
  EXPECT_EQ(status(), "Download started");

  // The next capture opens in its turn; "Cancel" drops it.
  ASSERT_TRUE(settle([&] {
    return app_.modal.get<BrowserPrompt>() && app_.modal.get<BrowserPrompt>()->url == "https://cdn.test/two.bin";
  }));
  EXPECT_EQ(app_.modal.get<BrowserPrompt>()->filename, "");
  EXPECT_EQ(engine_.shows, 2);
  ASSERT_TRUE(settle([&] { return ui_.shows("Keep this as my default location (don't ask again)"); }));
  ASSERT_TRUE(ui_.click_text(frame(), "Cancel"));
  ASSERT_TRUE(settle([&] { return !dialog_open(app_); }));
  EXPECT_EQ(engine_.created.size(), 1u);
}

// A relative "Save to" is refused in both forms, in the user's words; nothing is created
// and what was typed stays, so the user can put the folder right.
TEST_F(PagesHeadless, ARelativeFolderIsRefusedInBothForms) {
  const std::string refused = "is not a full path: start it with / or ~/";
  app_.new_download.open = true;
  app_.new_download.texts.url = "http://127.0.0.1:9/a.bin";
  app_.new_download.texts.save_dir = " Downloads/mine ";
  ASSERT_TRUE(probe_at_rest());
  EXPECT_TRUE(ui_.shows("The server does not say how big this file is"));
  ASSERT_TRUE(ui_.click_text(frame(), "Start download"));
  ASSERT_TRUE(settle([&] { return ui_.shows(refused); }));
  EXPECT_TRUE(app_.new_download.open);
  EXPECT_EQ(app_.new_download.texts.save_dir, " Downloads/mine ");
  EXPECT_TRUE(engine_.created.empty());
  app_.new_download.open = false;

  engine_.captures = {{"https://cdn.test/one.bin", "one.bin", {}, std::nullopt, std::nullopt}};
  ui_.frame(frame());
  ASSERT_TRUE(app_.modal.get<BrowserPrompt>());
  const std::string default_dir = engine_.settings.download_dir;
  app_.modal.get<BrowserPrompt>()->folder = "./here";
  app_.modal.get<BrowserPrompt>()->keep_default = true;
  ASSERT_TRUE(settle([&] { return ui_.shows("Start download"); }));
  ASSERT_TRUE(ui_.click_text(frame(), "Start download"));
  ASSERT_TRUE(settle([&] { return ui_.shows(refused); }));
  ASSERT_TRUE(app_.modal.get<BrowserPrompt>());
  EXPECT_EQ(app_.modal.get<BrowserPrompt>()->folder, "./here");
  EXPECT_TRUE(engine_.created.empty());
  EXPECT_EQ(engine_.settings.download_dir, default_dir) << "the default is not changed either";

  // Put right, it starts. The refused field has the keyboard: it is left first, so the
  // folder set here is not the field's own text written back.
  ui_.press_key(frame(), ImGuiKey_Escape);
  app_.modal.get<BrowserPrompt>()->folder = "/home/user/here";
  ASSERT_TRUE(settle([&] { return !ui_.shows(refused); })) << "the error line goes once the field changed";
  ASSERT_TRUE(ui_.click_text(frame(), "Start download"));
  ASSERT_EQ(engine_.created.size(), 1u);
  EXPECT_EQ(engine_.created[0].save_dir, "/home/user/here");
}

// Without a tray the footer says that closing quits; with downloads running the close
// asks first, saying they will be paused; "Keep running" stays, "Pause and quit" quits.
TEST_F(PagesHeadless, WithoutATrayClosingQuitsAfterAsking) {
  ui_.frame(frame());
  EXPECT_TRUE(ui_.shows("Close to tray."));
  EXPECT_TRUE(ui_.shows("127.0.0.1:4173"));
  app_.shell.tray_shown = false;
  app_.shell.api = ApiEndpoint{"127.0.0.1:5055", true};  // WENDRILL_BIND moved the API
  ui_.frame(frame());
  EXPECT_TRUE(ui_.shows("No tray: closing quits."));
  EXPECT_FALSE(ui_.shows("Close to tray."));
  EXPECT_TRUE(ui_.shows("127.0.0.1:5055"));
  EXPECT_FALSE(ui_.shows("127.0.0.1:4173"));

  set_jobs({job(1, "done.bin", JobStatus::Completed), job(2, "waiting.bin", JobStatus::Queued)});
  EXPECT_FALSE(quit_needs_asking(app_));
  set_jobs({job(1, "a.bin", JobStatus::Downloading), job(2, "b.bin", JobStatus::Connecting),
            job(3, "c.bin", JobStatus::Paused)});
  EXPECT_TRUE(quit_needs_asking(app_));
  ASSERT_TRUE(app_.modal.open(QuitQuestion{}));
  ASSERT_TRUE(settle([&] { return ui_.shows("QUIT WENDRILL?"); }));
  EXPECT_TRUE(ui_.shows("2 downloads are running"));
  ASSERT_TRUE(ui_.click_text(frame(), "Keep running"));
  EXPECT_FALSE(app_.modal.get<QuitQuestion>());
  EXPECT_FALSE(app_.shell.quit_agreed);
  ASSERT_TRUE(settle([&] { return !ui_.shows("QUIT WENDRILL?"); }));

  ASSERT_TRUE(app_.modal.open(QuitQuestion{}));
  ASSERT_TRUE(settle([&] { return ui_.shows("Pause and quit"); }));
  ASSERT_TRUE(ui_.click_text(frame(), "Pause and quit"));
  EXPECT_TRUE(app_.shell.quit_agreed);
  EXPECT_FALSE(app_.modal.get<QuitQuestion>());
}

// The Remove dialog has the same height every time it opens, from its first frame on:
// its text wraps at the dialog's width, not at whatever room the last opening left.
// The footer and the Extensions page name the one address the API was bound to, and say
// so when the program runs without an API.
TEST_F(PagesHeadless, FooterAndExtensionsNameWhereTheApiListens) {
  struct Case {
    std::optional<ApiEndpoint> api;
    std::string footer, shown, endpoint;
  };
  const std::vector<Case> cases = {
      {ApiEndpoint{"127.0.0.1:4173", true}, "Close to tray. Extensions talk to 127.0.0.1:4173", "127.0.0.1:4173",
       "Engine endpoint: http://127.0.0.1:4173/api  (localhost only)"},
      {ApiEndpoint{"127.0.0.1:39001", true}, "Close to tray. Extensions talk to 127.0.0.1:39001", "127.0.0.1:39001",
       "Engine endpoint: http://127.0.0.1:39001/api  (localhost only)"},
      {ApiEndpoint{"0.0.0.0:4173", false}, "Close to tray. Extensions talk to 0.0.0.0:4173", "0.0.0.0:4173",
       "Engine endpoint: http://0.0.0.0:4173/api  (reachable from the network)"},
      {std::nullopt, "Close to tray. No local API: extensions cannot reach Wendrill",
       "No local API:", "Engine endpoint: none (the local API is not running)"},
  };
  app_.shell.page = Page::kExtensions;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.footer);
    EXPECT_EQ(footer_note(true, c.api), c.footer);
    EXPECT_EQ(endpoint_line(c.api), c.endpoint);
    app_.shell.api = c.api;
    ui_.frame(frame());
    EXPECT_TRUE(ui_.shows(c.shown));  // the footer, wrapped over lines
    EXPECT_TRUE(ui_.shows(c.endpoint));
    if (!c.api) {
      EXPECT_FALSE(ui_.shows("Extensions talk to"));
    } else if (c.api->address != "127.0.0.1:4173") {
      EXPECT_FALSE(ui_.shows("127.0.0.1:4173"));
    }
  }
}

// "Keep default" waits for nothing on the window's thread: the download starts, the
// frame goes on while the settings change runs, and its result shows once it is there.
TEST_F(PagesHeadless, KeepDefaultStoresOffTheWindowsThread) {
  std::promise<SettingsSaved> held;
  std::vector<bool> told_engine;
  SettingsChange change;
  app_.hooks.settings.change_settings = [&](SettingsChange c, bool tell_engine) {
    change = std::move(c);
    told_engine.push_back(tell_engine);
    return held.get_future();
  };
  app_.settings.edit.download_dir = "/before";
  app_.settings.edit.prompt_save_location = true;
  app_.settings.work.edit_base = app_.settings.edit;
  engine_.captures = {{"https://cdn.test/one.bin", "one.bin", {}, std::nullopt, std::nullopt}};
  ui_.frame(frame());
  ASSERT_TRUE(app_.modal.get<BrowserPrompt>());
  app_.modal.get<BrowserPrompt>()->folder = "/home/user/kept";
  app_.modal.get<BrowserPrompt>()->keep_default = true;
  ASSERT_TRUE(settle([&] { return ui_.shows("Start download"); }));
  ASSERT_TRUE(ui_.click_text(frame(), "Start download"));
  ASSERT_EQ(engine_.created.size(), 1u);
  ASSERT_EQ(told_engine, std::vector<bool>{true});
  EXPECT_EQ(status(), "Download started");
  poll_settings_work(app_);
  ui_.frame(frame());
  EXPECT_EQ(app_.settings.edit.download_dir, "/before") << "nothing is known yet";

  wendrill::AppSettings stored = change(wendrill::default_settings());
  EXPECT_EQ(stored.download_dir, "/home/user/kept");
  EXPECT_FALSE(stored.prompt_save_location);
  held.set_value(stored);
  poll_settings_work(app_);
  EXPECT_EQ(status(), "Default location saved \u2014 later downloads start automatically");
  EXPECT_EQ(app_.settings.edit.download_dir, "/home/user/kept");
  EXPECT_FALSE(app_.settings.edit.prompt_save_location);
  EXPECT_EQ(app_.settings.edit, app_.settings.work.edit_base) << "not an unsaved edit";
  EXPECT_TRUE(app_.settings.work.quick_changes.empty());

  // A failed change shows its message.
  std::promise<SettingsSaved> refused;
  app_.settings.work.quick_changes.push_back({QuickSettingsChange::From::IgnoredVersion, refused.get_future()});
  refused.set_value(wendrill_core::fail(std::string("disk says no")));
  poll_settings_work(app_);
  EXPECT_EQ(status(), "disk says no");
}

// "Download location" takes "~/" as the forms do; a folder the save refuses shows beside
// the field, which takes the keyboard with its cursor at the end, and the line goes once
// the field changes.
TEST_F(PagesHeadless, TheSettingsPageTakesATildeAndShowsAFolderRefusalBesideTheField) {
  const HomeFor home("/home/tester");
  std::optional<SettingsChange> asked;
  app_.hooks.settings.commit_settings = [&](SettingsChange change) {
    asked = change;
    return answered<wendrill::AppSettings>(wendrill_core::fail(
        Refusal("Download location: /home/tester/dl cannot be created: Permission denied", FormField::Folder)));
  };
  app_.shell.page = Page::kSettings;
  app_.settings.edit.download_dir = " ~/dl ";
  ASSERT_TRUE(settle([&] { return ui_.shows("Download location"); }));
  commit_settings(app_);  // as "Save settings", at the page's foot, does
  ASSERT_TRUE(asked);
  EXPECT_EQ((*asked)(wendrill::default_settings()).download_dir, "/home/tester/dl");
  ASSERT_TRUE(settle([&] {
    const ImGuiContext& g = *ui_.context();
    return ui_.shows("cannot be created: Permission denied") && g.ActiveId != 0 && g.InputTextState.ID == g.ActiveId;
  }));
  EXPECT_FALSE(app_.settings.work.message) << "the refusal is told beside the field only";
  const auto line = ui_.find_text("cannot be created: Permission denied");
  const auto label = ui_.find_text("Download location");
  ASSERT_TRUE(line && label);
  EXPECT_LT(line->Min.y - label->Max.y, 80.0f) << "the refusal is not beside the field";
  ui_.type(frame(), "x");
  EXPECT_EQ(app_.settings.edit.download_dir, " ~/dl x") << "the next key did not go to the end of the folder";
  ASSERT_TRUE(settle([&] { return !ui_.shows("cannot be created: Permission denied"); }));
  EXPECT_FALSE(app_.settings.work.folder_error);
}

// A refusal of the save that names no field is told beside "Save settings", where the
// user just clicked, and scrolled into view although the button is at the page's foot.
TEST_F(PagesHeadless, ASettingsRefusalIsToldBesideTheSaveButtonInView) {
  app_.hooks.settings.commit_settings = [&](SettingsChange) {
    return answered<wendrill::AppSettings>(wendrill_core::fail(Refusal("disk I/O error")));
  };
  app_.shell.page = Page::kSettings;
  ASSERT_TRUE(settle([&] { return ui_.shows("Download location"); }));
  commit_settings(app_);
  ASSERT_TRUE(settle([&] {
    const auto line = ui_.find_text("disk I/O error");
    return line && line->Max.y <= ImGui::GetIO().DisplaySize.y;
  })) << "the refusal came into view";
  const auto line = ui_.find_text("disk I/O error");
  const auto button = ui_.find_text("Save settings");
  ASSERT_TRUE(line && button);
  EXPECT_LT(std::abs(line->GetCenter().y - button->GetCenter().y), 12.0f) << "on the button's line";
  EXPECT_GT(line->Min.x, button->Max.x) << "right of the button";
}

// The last power action is told by the power menu: no line above the pages moves their
// controls down. "Open folder" without a file manager says so.
TEST_F(PagesHeadless, TheLastPowerActionTakesNoRoomAndAMissingFileManagerIsTold) {
  set_jobs({job(1, "row.bin", JobStatus::Completed)});
  ui_.frame(frame());
  ui_.frame(frame());
  const auto before = ui_.find_text("Newest first");
  ASSERT_TRUE(before);
  app_.shell.power.last_executed = "Sleep";
  ui_.frame(frame());
  ui_.frame(frame());
  const auto after = ui_.find_text("Newest first");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->Min.y, before->Min.y) << "the Queue's controls stay where they were";
  EXPECT_FALSE(ui_.shows("Last action: Sleep")) << "not on the page";
  ASSERT_TRUE(ui_.click_text(frame(), "Do nothing"));  // the power menu opens
  EXPECT_TRUE(settle([&] { return ui_.shows("Last action: Sleep"); }));
  ui_.press_key(frame(), ImGuiKey_Escape);

  engine_.opener_installed = false;
  ASSERT_TRUE(settle([&] { return ui_.shows("Open folder"); }));
  ASSERT_TRUE(ui_.click_text(frame(), "Open folder"));
  EXPECT_EQ(status(), wendrill::kNoFileManager);
}

// "~" in "Save to" is the home folder, in the New download form and the Browser download
// dialog (the local API itself still asks for absolute folders).
TEST_F(PagesHeadless, ATildeFolderIsTheHomeFolder) {
  const HomeFor home("/home/tester");
  app_.new_download.open = true;
  app_.new_download.texts.url = "http://127.0.0.1:9/a.bin";
  app_.new_download.texts.save_dir = " ~/dl ";
  // Enter in the link field starts it: the link's size line, which may show up at any
  // frame, moves the buttons, not the field that has the keyboard.
  ASSERT_TRUE(settle([] { return ImGui::GetIO().WantTextInput; }));
  ui_.press_key(frame(), ImGuiKey_Enter);
  ASSERT_EQ(engine_.created.size(), 1u);
  EXPECT_EQ(engine_.created[0].save_dir, "/home/tester/dl");

  engine_.captures = {{"https://cdn.test/one.bin", "one.bin", {}, std::nullopt, std::nullopt}};
  ui_.frame(frame());
  ASSERT_TRUE(app_.modal.get<BrowserPrompt>());
  app_.modal.get<BrowserPrompt>()->folder = "~";
  app_.modal.get<BrowserPrompt>()->keep_default = true;
  ASSERT_TRUE(settle([&] { return ui_.shows("Start download"); }));
  ASSERT_TRUE(ui_.click_text(frame(), "Start download"));
  ASSERT_EQ(engine_.created.size(), 2u);
  EXPECT_EQ(engine_.created[1].save_dir, "/home/tester");
  ASSERT_EQ(engine_.pushed.size(), 1u);
  EXPECT_EQ(engine_.pushed[0].download_dir, "/home/tester");
}

TEST(SaveToText, TildeStandsForTheHomeFolder) {
  struct Case {
    const char* typed;
    std::optional<std::filesystem::path> home;
    std::string folder;
  };
  const std::vector<Case> cases = {
      {"~", "/home/u", "/home/u"},
      {"~/dl", "/home/u", "/home/u/dl"},
      {"  ~/dl/x ", "/home/u", "/home/u/dl/x"},
      {"~/", "/home/u", "/home/u/"},
      {"~/dl", "/", "/dl"},
      {"~other/dl", "/home/u", "~other/dl"},
      {"/srv/dl", "/home/u", "/srv/dl"},
      {"dl/~", "/home/u", "dl/~"},
      {"   ", "/home/u", ""},
      {"~/dl", std::nullopt, "~/dl"},
  };
  for (const Case& c : cases) EXPECT_EQ(wendrill::form_save_folder(c.typed, c.home), c.folder) << c.typed;
  // The rule the forms check: "~/" is absolute once read so, "~x" stays relative.
  const HomeFor home("/home/u");
  EXPECT_EQ(wendrill::save_folder_refusal(std::string("~/dl"), "Save to"), std::nullopt);
  EXPECT_EQ(wendrill::save_folder_refusal(std::string("~other/dl"), "Save to"),
            "Save to: \"~other/dl\" is not a full path: start it with / or ~/");
}

// What the disk says about a typed folder, in the user's words after the field's label;
// only make_save_folder changes the disk.
TEST(SaveToText, FolderProblemsNameTheFolderAndWhatIsWrong) {
  wendrill_test::TempDir dir("wendrill-folder-rule");
  const std::filesystem::path file = dir.path() / "f";
  std::ofstream(file) << "x";
  const HomeFor home(dir.path().c_str());
  struct Case {
    std::string typed;
    std::optional<std::string> problem;
  };
  const std::string f = file.string();
  const std::vector<Case> cases = {
      {"", std::nullopt},
      {(dir.path() / "new" / "deeper").string(), std::nullopt},
      {"~/fresh", std::nullopt},
      {f, "Download location: " + f + " is a file, not a folder"},
      {f + "/below/it", "Download location: " + f + " is a file, not a folder"},
      {"~/.config/dl",
       "Download location: " + (dir.path() / ".config/dl").string() + " is inside a hidden folder of the home folder"},
      {"relative", "Download location: \"relative\" is not a full path: start it with / or ~/"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(wendrill::save_folder_problem(c.typed, "Download location"), c.problem) << c.typed;
  }
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "new")) << "a look changed the disk";
  EXPECT_EQ(wendrill::make_save_folder((dir.path() / "new" / "deeper").string(), "Save to"), std::nullopt);
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "new" / "deeper"));
  EXPECT_EQ(wendrill::make_save_folder(std::string("/proc/wendrill-none/x"), "Save to"),
            "Save to: /proc/wendrill-none/x cannot be created: No such file or directory");
}

TEST_F(PagesHeadless, TheRemoveDialogOpensAtOneHeight) {
  const std::string name = "a rather long name of a file that wraps over more than one line of the dialog.iso";
  set_jobs({job(1, name, JobStatus::Completed)});
  std::vector<float> heights;
  for (int opening = 0; opening < 3; ++opening) {
    ASSERT_TRUE(app_.modal.open(RemoveDialog{id_of(1), name}));
    for (int f = 0; f < 4; ++f) {
      ui_.frame(frame());
      ImGuiWindow* w = ImGui::FindWindowByName("##remove-download");
      ASSERT_NE(w, nullptr);
      if (w->Active && !w->Hidden) heights.push_back(w->Size.y);
    }
    ASSERT_TRUE(ui_.click_text(frame(), "Cancel"));
    ASSERT_TRUE(settle([&] { return !dialog_open(app_); }));
  }
  ASSERT_FALSE(heights.empty());
  for (float h : heights) EXPECT_EQ(h, heights.front());
}

TEST_F(PagesHeadless, AnOlderLinksProbeEndingLastIsIgnored) {
  wendrill_test::HttpTestServer server;
  server.on("/old.bin", [](const wendrill_test::RecordedRequest&) {
    wendrill_test::Reply r;
    r.body = std::string(100, 'o');
    r.delay = milliseconds(2500);  // answers long after the newer link's probe
    return r;
  });
  server.on("/new.bin", [](const wendrill_test::RecordedRequest&) {
    wendrill_test::Reply r;
    r.body = std::string(2048, 'n');
    return r;
  });
  app_.new_download.open = true;
  ASSERT_TRUE(settle([] { return ImGui::GetIO().WantTextInput; }));
  ui_.type(frame(), server.url("/old.bin"));
  ASSERT_TRUE(ui_.wait_until(
      frame(), [&] { return ui_.shows("Checking size..."); }, std::chrono::seconds(10)));
  ASSERT_TRUE(server.wait_for_requests(1, std::chrono::seconds(10)));  // the older link's HEAD is held
  ui_.press_key(frame(), ImGuiKey_A, true);
  ui_.type(frame(), server.url("/new.bin"));
  ASSERT_TRUE(ui_.wait_until(
      frame(), [&] { return ui_.shows("Size: 2.0 KB"); }, std::chrono::seconds(10)));
  // The older link's probe was stopped when the link changed: none is left running.
  ASSERT_TRUE(ui_.wait_until(
      frame(), [&] { return engine_.probes->running() == 0; }, std::chrono::seconds(20)));
  ui_.frame(frame());
  EXPECT_TRUE(ui_.shows("Size: 2.0 KB"));
  EXPECT_FALSE(ui_.shows("Size: 100 B"));
  EXPECT_EQ(server.request_count(), 2u);  // one HEAD each
}

}  // namespace

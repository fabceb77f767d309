// The Queue page's filtering, search, order and row texts, the typed numbers
// of the forms, and what the form and dialogs hand to the engine.
#include "ui/queue_model.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>

#include "ui/main_window.h"
#include "ui/modal_dialogs.h"
#include "ui/new_download_form.h"
#include "ui/settings_page.h"
#include "widgets/badges.h"
#include "support/recording_hooks.h"

namespace {

using namespace wendrill::ui;
using wendrill::AppSettings;
using wendrill_core::JobKind;

// Puts n, padded to 12 digits, into the last group of a fixed UUID: id_of(3) ends in 000000000003.
// The text is 36 characters, which fits the buffer with its terminator.
JobId id_of(int n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "00000000-0000-4000-8000-%012d", n);
  return JobId::parse(buf).value();
}

// The name also goes into the link and the save path, all of which the search looks at. A test
// that wants a match from one field alone has to change that field afterwards.
Job job(int n, std::string name, JobStatus status, std::int64_t created) {
  Job j;
  j.id = id_of(n);
  j.filename = std::move(name);
  j.url = "https://example.com/files/" + j.filename;
  j.save_path = "/home/user/Downloads/WendrillDownloads/" + j.filename;
  j.status = status;
  j.created_at = created;
  return j;
}

std::vector<std::string> names(const std::vector<Job>& jobs) {
  std::vector<std::string> out;
  for (const Job& j : jobs) out.push_back(j.filename);
  return out;
}

TEST(QueueFilter, TabsSearchAndStableOrder) {
  std::vector<Job> jobs = {
      job(1, "Archive.ZIP", JobStatus::Downloading, 100), job(2, "movie.mkv", JobStatus::Paused, 200),
      job(3, "notes.pdf", JobStatus::Completed, 100),     job(4, "broken.iso", JobStatus::Failed, 300),
      job(5, "gone.bin", JobStatus::Cancelled, 50),       job(6, "wait.bin", JobStatus::Queued, 100),
      job(7, "Ünïcode.TXT", JobStatus::Connecting, 10),
  };
  // Films and Special now occur only in this path and in the link below, so a hit on either proves
  // that the field is searched.
  jobs[1].save_path = "/mnt/Films/movie.mkv";
  jobs[2].url = "https://mirror.test/Special/notes.pdf";

  struct Case {
    std::uint8_t filter;
    std::string search;
    bool newest;
    std::vector<std::string> expected;
  };
  // Three jobs share created_at 100. Newest first keeps them in list order, Archive, notes, wait;
  // oldest first is the exact reverse of the whole list, ties included. A search of blanks only
  // counts as no search.
  const std::vector<Case> cases = {
      {kAll, "", true, {"broken.iso", "movie.mkv", "Archive.ZIP", "notes.pdf", "wait.bin", "gone.bin", "Ünïcode.TXT"}},
      // Of equal created_at the list holds the last added first: oldest first turns them round too.
      {kAll, "", false, {"Ünïcode.TXT", "gone.bin", "wait.bin", "notes.pdf", "Archive.ZIP", "movie.mkv", "broken.iso"}},
      {kActive, "", true, {"Archive.ZIP", "wait.bin", "Ünïcode.TXT"}},
      {kPaused, "", true, {"movie.mkv"}},
      {kDone, "", true, {"notes.pdf"}},
      {kFailed, "", true, {"broken.iso", "gone.bin"}},
      {kAll,
       "   ",
       true,
       {"broken.iso", "movie.mkv", "Archive.ZIP", "notes.pdf", "wait.bin", "gone.bin", "Ünïcode.TXT"}},
      {kAll, "ZIP", true, {"Archive.ZIP"}},
      {kAll, "  films ", true, {"movie.mkv"}},  // the save path, trimmed and without case
      {kAll, "special", true, {"notes.pdf"}},   // the link
      {kAll, "ÜNÏ", true, {"Ünïcode.TXT"}},     // letters beyond ASCII
      {kAll, "archive zip", true, {}},          // inner space counts
      {kPaused, "zip", true, {}},               // the tab first
  };
  for (const Case& c : cases) {
    QueueView view{c.filter, c.search, c.newest};
    // The filter is a std::uint8_t, which a stream would print as a character, hence the int.
    EXPECT_EQ(names(visible_jobs(jobs, view)), c.expected) << int(c.filter) << " '" << c.search << "'";
  }
}

TEST(QueueRow, StatsProgressAndTimes) {
  Job file = job(1, "a.bin", JobStatus::Downloading, 0);
  // Sizes are in steps of 1024: 1536 bytes are 1.5 KB, 3072 are 3.0 KB, and the share is 1536 /
  // 3072 = 0.5.
  file.downloaded_bytes = 1536;
  file.total_bytes = 3072;
  file.speed_bps = 2048;
  file.eta_secs = 65;
  EXPECT_EQ(job_stats_text(file), "1.5 KB / 3.0 KB  2.0 KB/s  ETA 1m 5s");
  EXPECT_FLOAT_EQ(job_progress(file), 0.5f);
  // A job that stands still shows no time left, though its record keeps the last one: a
  // pause, a pause by an expired link, a job restored paused at start-up, a failure, a stop.
  for (JobStatus s : {JobStatus::Paused, JobStatus::Failed, JobStatus::Cancelled}) {
    Job still = file;
    still.status = s;
    still.speed_bps = 0;
    // Only the paused case also has an expired link; the text must be the same for all three.
    still.link_expired = s == JobStatus::Paused;
    EXPECT_EQ(job_stats_text(still), "1.5 KB / 3.0 KB  0 B/s  ETA \u2014") << int(s);
    EXPECT_EQ(shown_eta(still), std::nullopt);
  }
  // A completed job has nothing left: "0s", as the engine's 0 reads, also from a record
  // that kept an estimate or has none.
  for (std::optional<std::uint64_t> eta :
       {std::optional<std::uint64_t>(0), std::optional<std::uint64_t>(65), std::optional<std::uint64_t>()}) {
    Job done = file;
    done.status = JobStatus::Completed;
    done.speed_bps = 0;
    done.eta_secs = eta;
    EXPECT_EQ(job_stats_text(done), "1.5 KB / 3.0 KB  0 B/s  ETA 0s");
    EXPECT_EQ(shown_eta(done), 0u);
  }
  EXPECT_EQ(shown_eta(file), 65u);
  // Without a total there is nothing to divide by: the text shows a dash for the size and the bar
  // stays at 0.
  file.total_bytes.reset();
  file.eta_secs.reset();
  EXPECT_EQ(job_stats_text(file), "1.5 KB / \u2014  2.0 KB/s  ETA \u2014");
  EXPECT_EQ(job_progress(file), 0.0f);

  Job stream = job(2, "v.mp4", JobStatus::Downloading, 0);
  stream.kind = JobKind::Hls;
  // While a stream runs, its byte total is only an estimate, marked with "~", and progress comes
  // from segments: 1 of 4 is 0.25.
  stream.total_bytes = 1024;
  stream.segments_total = 4;
  stream.segments_done = 1;
  // Only the first 12 characters are compared, the part before the speed and the time left.
  EXPECT_EQ(job_stats_text(stream).substr(0, 12), "0 B / ~1.0 K");
  EXPECT_FLOAT_EQ(job_progress(stream), 0.25f);
  stream.status = JobStatus::Completed;
  // Finished, the joined file is done whole, whatever the segments added up to.
  EXPECT_EQ(job_stats_text(stream).substr(0, 16), "1.0 KB / 1.0 KB ");
  // No segments gives 0 even for a completed stream, so the share is never a division by zero.
  stream.segments_total = 0;
  EXPECT_EQ(job_progress(stream), 0.0f);

  // Hours appear only from 3600 seconds on, and minutes are padded only behind hours: 307 is 5:07,
  // 3723 is 1:02:03. A negative time reads as zero.
  EXPECT_EQ(elapsed_text(0), "0:00");
  EXPECT_EQ(elapsed_text(307), "5:07");
  EXPECT_EQ(elapsed_text(3599), "59:59");
  EXPECT_EQ(elapsed_text(3600), "1:00:00");
  EXPECT_EQ(elapsed_text(3723), "1:02:03");
  EXPECT_EQ(elapsed_text(-40), "0:00");
}

// Fixes the time zone to UTC for a test and puts the old one back, since the expected texts hold a
// local clock time. The environment belongs to the whole process, so later tests would otherwise
// run in UTC.
class LocalTime : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    // Copied into a string, as the pointer from getenv may no longer hold after setenv. An unset
    // TZ is kept apart from an empty one, so that TearDown can unset it again.
    saved_ = tz ? std::optional<std::string>(tz) : std::nullopt;
    setenv("TZ", "UTC", 1);
    // The C library reads TZ again here; changing the variable alone need not reach its time
    // functions.
    tzset();
  }
  void TearDown() override {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  std::optional<std::string> saved_;
};

TEST_F(LocalTime, TimesLineByStatus) {
  const std::int64_t added = 1741097100;  // Tue, Mar 04, 2025 14:05 UTC
  const std::string head = "Added Tue, Mar 04, 2025 \u00b7 14:05";
  const std::string sep = "  \u00b7  ";
  Job j = job(1, "a", JobStatus::Downloading, added);
  // The averages below are these 10240 bytes over the elapsed time: 5 s give 2.0 KB/s, 10 s give
  // 1.0 KB/s, 20 s give 512 B/s.
  j.downloaded_bytes = 10240;
  EXPECT_EQ(times_line(j, added + 5), head);  // no started_at
  j.started_at = added;
  EXPECT_EQ(times_line(j, added + 5), head + sep + "Elapsed 0:05" + sep + "Average 2.0 KB/s");
  // The elapsed time is held at zero, and the average is left out, as there is no time to divide
  // by.
  EXPECT_EQ(times_line(j, added - 5), head + sep + "Elapsed 0:00");  // a start in the future
  j.status = JobStatus::Paused;
  EXPECT_EQ(times_line(j, added + 5), head + sep + "Paused");
  j.status = JobStatus::Completed;
  j.completed_at = added + 10;
  // A completed job is measured to completed_at, 10 seconds, although now is 999 seconds on.
  EXPECT_EQ(times_line(j, added + 999), head + sep + "Elapsed 0:10" + sep + "Average 1.0 KB/s");
  j.completed_at.reset();  // measured up to now
  EXPECT_EQ(times_line(j, added + 20), head + sep + "Elapsed 0:20" + sep + "Average 512 B/s");
  for (JobStatus s : {JobStatus::Failed, JobStatus::Cancelled}) {
    j.status = s;
    EXPECT_EQ(times_line(j, added + 20), head);
  }
  j.created_at = std::numeric_limits<std::int64_t>::max();  // beyond the calendar
  // A time that cannot be turned into a date is shown as its plain number instead of failing.
  EXPECT_EQ(times_line(j, added), "Added 9223372036854775807");
}

// Covers how the form's texts become a request: most are trimmed, blank ones become absent, and
// the limit and the delay are turned into the engine's units.
TEST(NewDownloadForm, RequestFromTheTexts) {
  NewDownloadTexts f;
  f.url = "  https://example.com/a.zip \t";
  f.filename = "  ";
  f.save_dir = " /home/u/Downloads/WendrillDownloads// ";
  // The trailing space makes this no number at all, so the chunk count is left out of the request
  // rather than read as 8.
  f.chunks = "8 ";
  // A leading plus is allowed, and the number is in KB/s: 5 * 1024 = 5120. The auto-delete text is
  // in hours: 2 * 3600 = 7200 seconds.
  f.speed_limit = "+5";
  f.auto_delete = "2";
  f.checksum = " sha256:ab ";
  auto r = form_request(f);
  EXPECT_EQ(r.url, "https://example.com/a.zip");
  EXPECT_EQ(r.filename, std::nullopt);
  EXPECT_EQ(r.chunks, std::nullopt);  // the chunk text is not trimmed
  EXPECT_EQ(r.save_dir, "/home/u/Downloads/WendrillDownloads//");
  EXPECT_EQ(r.speed_limit_bps, 5120u);
  EXPECT_EQ(r.auto_delete_after_secs, 7200u);
  EXPECT_EQ(r.expected_checksum, "sha256:ab");
  EXPECT_EQ(r.kind, std::nullopt);
  EXPECT_TRUE(r.headers.empty());
  // Zero is passed on as 0, which is not the same as an absent count.
  f.chunks = "0";
  r = form_request(f);
  EXPECT_EQ(r.chunks, 0u);
  // Auto-sort is decided when the job is added: WindowJobOps.AutoSortFollowsTheFolderAndTheSetting.
}

using FakeEngine = wendrill_test::RecordingHooks;

TEST(NewDownloadForm, StartKeepsOrClearsTheTexts) {
  FakeEngine engine;
  MainApp app;
  app.hooks = engine.hooks();
  app.new_download.open = true;
  app.new_download.texts.url = "   ";
  // A blank link is refused before the engine is asked, so the error is there at once and no poll
  // is needed.
  start_download_from_form(app);
  ASSERT_TRUE(app.new_download.error);
  EXPECT_EQ(app.new_download.error->refusal, Refusal("Paste a file URL first.", FormField::Link));
  EXPECT_TRUE(engine.created.empty());
  EXPECT_TRUE(app.new_download.open);

  // In order: link, file name, folder, chunks, speed limit, auto-delete, checksum.
  app.new_download.texts = {"https://e.test/a", "a.bin", "/tmp/x", "4", "10", "1", "md5:00"};
  engine.create_error = Refusal("Save to: /tmp/x cannot be created: Permission denied", FormField::Folder);
  start_download_from_form(app);
  EXPECT_TRUE(app.new_download.starting) << "the add runs off the window's thread";
  // The result of the add reaches the form only through this call. Until then starting stays true
  // and neither the error nor the success is visible.
  poll_window_calls(app);
  ASSERT_TRUE(app.new_download.error);
  EXPECT_EQ(app.new_download.error->refusal.text, "Save to: /tmp/x cannot be created: Permission denied");
  EXPECT_TRUE(app.new_download.open);
  EXPECT_FALSE(app.new_download.starting);
  EXPECT_EQ(app.new_download.texts.url, "https://e.test/a");

  engine.create_error.reset();
  start_download_from_form(app);
  poll_window_calls(app);
  EXPECT_FALSE(app.new_download.open);
  EXPECT_EQ(app.new_download.error, std::nullopt);
  EXPECT_EQ(app.shell.status->text, "Download started");
  // Only the add that succeeded asked for a refresh; the two refused ones did not.
  EXPECT_EQ(engine.refreshes, 1);
  // What belongs to one file is cleared, that is link, name and checksum; the folder and the
  // numeric settings stay for the next download.
  EXPECT_EQ(app.new_download.texts.url, "");
  EXPECT_EQ(app.new_download.texts.filename, "");
  EXPECT_EQ(app.new_download.texts.checksum, "");
  EXPECT_EQ(app.new_download.texts.save_dir, "/tmp/x");
  EXPECT_EQ(app.new_download.texts.chunks, "4");
  EXPECT_EQ(app.new_download.texts.speed_limit, "10");
  EXPECT_EQ(app.new_download.texts.auto_delete, "1");
  // The recorder notes an add before it answers, so the refused one is entry 0 and the successful
  // one is entry 1.
  ASSERT_EQ(engine.created.size(), 2u);
  EXPECT_EQ(engine.created[1].chunks, 4u);
  EXPECT_EQ(engine.created[1].speed_limit_bps, 10240u);
}

TEST(Dialogs, SpeedLimitAutoDeleteAndRemovals) {
  FakeEngine engine;
  MainApp app;
  app.hooks = engine.hooks();
  // The typed limit is trimmed and taken in KB/s: 512 * 1024 = 524288. A text that is no number is
  // sent as no limit, and the status still reports an update.
  ASSERT_TRUE(app.modal.open(SpeedLimitDialog{id_of(1), " 512 "}));
  apply_speed_limit(app);
  ASSERT_TRUE(app.modal.open(SpeedLimitDialog{id_of(1), "fast"}));
  apply_speed_limit(app);
  EXPECT_FALSE(app.modal.get<SpeedLimitDialog>());
  EXPECT_EQ(app.shell.status->text, "Speed limit updated");
  ASSERT_EQ(engine.limits.size(), 2u);
  EXPECT_EQ(engine.limits[0].second, 524288u);
  EXPECT_EQ(engine.limits[1].second, std::nullopt);

  ASSERT_TRUE(app.modal.open(AutoDeleteDialog{id_of(2), "2"}));
  apply_auto_delete(app);
  EXPECT_EQ(engine.auto_deletes.at(0).second, 7200u);
  EXPECT_EQ(app.shell.status->text, "Auto-delete updated");

  app.model.selected = {id_of(1), id_of(2), id_of(3)};
  ASSERT_TRUE(app.modal.open(RemoveDialog{id_of(3), "c"}));
  remove_one_job(app, id_of(3), true);
  // The dialog closes at once, while the outcome of the removal arrives with the poll.
  EXPECT_FALSE(app.modal.get<RemoveDialog>());
  poll_window_calls(app);
  EXPECT_EQ(app.shell.status->text, "Removed");
  EXPECT_EQ(engine.removed.at(0), std::make_pair(id_of(3), true));

  // One and three removals check the singular and the plural of the status text, and also that the
  // dialog's flag reaches the engine for each job, false in the first round and true in the
  // second.
  for (std::size_t n : {1u, 3u}) {
    engine.removed.clear();
    std::vector<JobId> ids;
    for (std::size_t i = 0; i < n; ++i) ids.push_back(id_of(10 + static_cast<int>(i)));
    app.model.selected.insert(ids.begin(), ids.end());
    ASSERT_TRUE(app.modal.open(RemoveSelectedDialog{ids, n == 3}));
    remove_selected_jobs(app);
    EXPECT_FALSE(app.modal.get<RemoveSelectedDialog>());
    poll_window_calls(app);
    EXPECT_EQ(app.shell.status->text, n == 1 ? "Removed 1 download" : "Removed 3 downloads");
    ASSERT_EQ(engine.removed.size(), n);
    EXPECT_EQ(engine.removed[0].second, n == 3);
    // Nothing stays selected, not even ids 1 and 2 from above, which were not in the dialog's
    // list.
    EXPECT_TRUE(app.model.selected.empty());
  }

  // A removal the store refuses: the job stays, still selected, and the store's text is shown.
  engine.remove_error = "attempt to write a readonly database";
  engine.jobs = {job(4, "d", JobStatus::Completed, 1), job(20, "e", JobStatus::Completed, 2),
                 job(21, "f", JobStatus::Completed, 3)};
  // Cleared so that the check below sees only what this refused removal does, not what the earlier
  // removals left.
  app.queue.removed_row.reset();
  ASSERT_TRUE(app.modal.open(RemoveDialog{id_of(4), "d"}));
  remove_one_job(app, id_of(4), false);
  EXPECT_FALSE(app.modal.get<RemoveDialog>());
  poll_window_calls(app);
  EXPECT_FALSE(app.queue.removed_row) << "the keyboard stays on the row that was not removed";
  EXPECT_EQ(app.shell.status->text, "attempt to write a readonly database");
  app.model.selected = {id_of(20), id_of(21)};
  ASSERT_TRUE(app.modal.open(RemoveSelectedDialog{{id_of(20), id_of(21)}, false}));
  remove_selected_jobs(app);
  EXPECT_FALSE(app.modal.get<RemoveSelectedDialog>());
  poll_window_calls(app);
  EXPECT_EQ(app.shell.status->text, "attempt to write a readonly database");
  // Both refused jobs are still selected, so the user can try again without picking them anew.
  EXPECT_EQ(app.model.selected.size(), 2u);
}

TEST(Dialogs, BrowserDownloadStartsAndKeepsTheDefault) {
  FakeEngine engine;
  engine.settings.download_dir = "/d/default";
  engine.settings.prompt_save_location = true;
  engine.settings.sort_enabled = true;
  MainApp app;
  app.hooks = engine.hooks();
  // One capture without a file name and one with; the missing name must open as an empty field.
  engine.captures = {{"https://e.test/1", std::nullopt}, {"https://e.test/2", "two.bin"}};

  take_pending_capture(app);
  ASSERT_TRUE(app.modal.get<BrowserPrompt>());
  EXPECT_EQ(app.modal.get<BrowserPrompt>()->filename, "");
  EXPECT_EQ(app.modal.get<BrowserPrompt>()->folder, "/d/default");
  take_pending_capture(app);  // the next waits while the dialog is open
  EXPECT_EQ(app.modal.get<BrowserPrompt>()->url, "https://e.test/1");
  // The window was brought up for the first capture only; the second call found the dialog open
  // and left the queue alone.
  EXPECT_EQ(engine.shows, 1);

  // A blank link keeps the dialog, its field to mend named.
  app.modal.get<BrowserPrompt>()->url = "  ";
  start_browser_download(app);
  ASSERT_TRUE(app.modal.get<BrowserPrompt>() && app.modal.get<BrowserPrompt>()->error);
  EXPECT_EQ(app.modal.get<BrowserPrompt>()->error->refusal, Refusal("Missing file URL", FormField::Link));
  EXPECT_TRUE(engine.created.empty());
  // Closing drops the first capture for good: the next call opens the second one, two.bin, and
  // does not offer the first again.
  app.modal.close();

  take_pending_capture(app);
  EXPECT_EQ(app.modal.get<BrowserPrompt>()->filename, "two.bin");
  app.modal.get<BrowserPrompt>()->folder = " /d/chosen ";
  // Asks for two things from one click: start this download, and store its folder as the new
  // default with the prompt switched off.
  app.modal.get<BrowserPrompt>()->keep_default = true;
  start_browser_download(app);
  poll_window_calls(app);  // the add, then the stored default, as the frame after takes them
  ASSERT_EQ(engine.created.size(), 1u);
  // The folder is trimmed before use, and the same trimmed text goes to the download, the stored
  // settings and the settings page's own edit copy.
  EXPECT_EQ(engine.created[0].save_dir, "/d/chosen");
  EXPECT_EQ(engine.created[0].chunks, std::nullopt);
  ASSERT_EQ(engine.stored.size(), 1u);
  EXPECT_EQ(engine.stored[0].download_dir, "/d/chosen");
  EXPECT_FALSE(engine.stored[0].prompt_save_location);
  EXPECT_EQ(app.settings.edit.download_dir, "/d/chosen");
  EXPECT_FALSE(app.settings.edit.prompt_save_location);
  EXPECT_EQ(app.shell.status->text, "Default location saved \u2014 later downloads start automatically");

  // An empty folder keeps download_dir; a store failure shows its text.
  ASSERT_TRUE(app.modal.open(BrowserPrompt{"https://e.test/3", "", "", true}));
  engine.store_error = "disk I/O error";
  start_browser_download(app);
  poll_window_calls(app);
  EXPECT_EQ(app.shell.status->text, "disk I/O error");
  // The add was made although storing the default failed, and the empty folder went to the engine
  // as absent, not as an empty path.
  EXPECT_EQ(engine.created.back().save_dir, std::nullopt);

  ASSERT_TRUE(app.modal.open(BrowserPrompt{"https://e.test/4", "", "", false}));
  // A refused add keeps the dialog and what was typed, the error shown in it.
  engine.create_error = Refusal("invalid url: relative URL without a base");
  start_browser_download(app);
  poll_window_calls(app);
  ASSERT_TRUE(app.modal.get<BrowserPrompt>() && app.modal.get<BrowserPrompt>()->error);
  EXPECT_EQ(app.modal.get<BrowserPrompt>()->error->refusal.text, "invalid url: relative URL without a base");
  EXPECT_EQ(app.modal.get<BrowserPrompt>()->url, "https://e.test/4");
}

// One modal dialog at a time. What the program asks for meanwhile waits for it to close:
// a browser capture stays in its queue, a close's "Quit Wendrill?" is asked afterwards.
// The other dialogs' buttons do nothing while theirs is not the one open.
TEST(Dialogs, OneModalAtATimeTheProgramsAsksWait) {
  FakeEngine engine;
  engine.settings.download_dir = "/d/default";
  MainApp app;
  app.hooks = engine.hooks();
  // One job is running, which is what makes a close ask first; the completed one is the job whose
  // removal dialog is open.
  app.model.jobs.replace_all({job(1, "a.bin", JobStatus::Downloading, 1), job(2, "b.bin", JobStatus::Completed, 2)});
  ASSERT_TRUE(app.modal.open(RemoveDialog{id_of(2), "b.bin"}));
  // open returns false and leaves the current dialog as it is when another one is already up, so
  // callers have to look at the result.
  EXPECT_FALSE(app.modal.open(SpeedLimitDialog{id_of(1), "5"}));
  EXPECT_FALSE(app.modal.open(QuitQuestion{}));

  engine.captures = {{"https://e.test/late.bin", std::nullopt}};
  take_pending_capture(app);
  EXPECT_EQ(engine.captures.size(), 1u) << "the capture stays queued";
  EXPECT_EQ(engine.shows, 0);
  EXPECT_FALSE(close_without_tray(app)) << "downloads run: asked, once the removal dialog closes";
  EXPECT_FALSE(take_waiting_quit(app));

  PageIntents others;
  // Sets the intents of every dialog that is not open. Each must do nothing, as its action takes
  // its data from a dialog that is not there.
  others.apply_speed_limit = others.apply_auto_delete = others.remove_selected = others.start_browser_download = true;
  apply_page_intents(app, others);
  EXPECT_TRUE(engine.limits.empty() && engine.auto_deletes.empty() && engine.removed.empty() && engine.created.empty());
  ASSERT_TRUE(app.modal.get<RemoveDialog>());
  EXPECT_EQ(app.modal.get<RemoveDialog>()->id, id_of(2));

  PageIntents list_only;
  // This intent carries the id of the open removal dialog, so it goes through and closes that
  // dialog without waiting for the engine's answer.
  list_only.remove_one = {id_of(2), false};
  apply_page_intents(app, list_only);
  EXPECT_FALSE(app.modal.is_open());
  // The question the close left waiting comes first; the capture waits behind it.
  EXPECT_FALSE(take_waiting_quit(app));
  // take_waiting_quit returns true only when the program should end now. Here it has opened the
  // question instead, hence the false above.
  ASSERT_TRUE(app.modal.get<QuitQuestion>());
  take_pending_capture(app);
  EXPECT_TRUE(app.modal.get<QuitQuestion>());
  // A close while the question is already up must not leave another one waiting, or it would come
  // back after "Keep running".
  EXPECT_FALSE(close_without_tray(app)) << "a second close while it asks";
  app.modal.close();  // "Keep running"
  EXPECT_FALSE(take_waiting_quit(app)) << "not asked again";
  EXPECT_FALSE(app.modal.is_open());

  take_pending_capture(app);
  ASSERT_TRUE(app.modal.get<BrowserPrompt>());
  EXPECT_EQ(app.modal.get<BrowserPrompt>()->url, "https://e.test/late.bin");
  EXPECT_EQ(engine.shows, 1);

  // Downloads that end while the question waits: the close quits without it.
  EXPECT_FALSE(close_without_tray(app));
  // The browser dialog is still open and holds the question back; meanwhile the only job left is
  // paused, so nothing runs any more.
  app.model.jobs.replace_all({job(1, "a.bin", JobStatus::Paused, 1)});
  EXPECT_FALSE(take_waiting_quit(app));
  app.modal.close();
  // The close is still remembered, but whether to ask is decided only now: with no download
  // running it returns true and no question opens.
  EXPECT_TRUE(take_waiting_quit(app));
  EXPECT_TRUE(close_without_tray(app)) << "nothing runs: a close quits at once";
}

}  // namespace

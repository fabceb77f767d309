// The window's update controls: one check or install at a time, fresh
// channels, the card's choices and its texts.
#include "update/update_controls.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "support/eventually.h"
#include "ui/about_page.h"
#include "ui/update_section.h"

namespace {

using namespace wendrill;
namespace um = update_message;
namespace us = update_status;

// Collects messages until `n` arrived (or 10 s passed).
std::vector<UpdateMessage> take(UpdateController& c, std::size_t n) {
  // Each poll appends whatever has arrived since the previous one. A timeout returns the shorter
  // list instead of failing here, so callers assert the size before they index. More than n
  // messages can come back when several arrive together.
  std::vector<UpdateMessage> all;
  (void)wendrill_test::eventually(
      [&] {
        for (auto& m : c.take_messages()) all.push_back(std::move(m));
        return all.size() >= n;
      },
      std::chrono::seconds(10));
  return all;
}

// Fields not set here, such as signature_url, keep their defaults. The URL is only a filler,
// because the install callbacks in these tests never fetch it.
ReleaseInfo release(std::string version) {
  ReleaseInfo r;
  r.version = std::move(version);
  r.published = "2026-11-02";
  r.download_url = "http://127.0.0.1:9/x";
  return r;
}

// The check callback reports Checking and then blocks on release_check, which holds a run in
// flight for as long as the test needs. The install callback finishes at once with two messages.
TEST(UpdateController, OneRunAtATimeEachOnAFreshChannel) {
  std::mutex m;
  std::condition_variable cv;
  // Guarded by m. It stays true once set, so a later check passes the wait without blocking.
  bool release_check = false;
  int checks = 0;
  UpdateController c(
      [&](UpdateSender s) {
        s.send(um::Checking{});
        std::unique_lock lock(m);
        ++checks;
        // The predicate covers a notify that comes before the wait begins, and the 10 s limit
        // keeps a failed assertion from hanging the run.
        cv.wait_for(lock, std::chrono::seconds(10), [&] { return release_check; });
        s.send(um::Checked{std::string("late")});
      },
      [](UpdateSender s, ReleaseInfo r) {
        s.send(um::Installing{});
        s.send(um::InstallFailed{"no room for " + r.version});
      });
  EXPECT_FALSE(c.in_flight());
  EXPECT_TRUE(c.take_messages().empty());
  ASSERT_TRUE(c.start_check());
  EXPECT_FALSE(c.start_check());  // refused while the first reports
  // Only one message can be here: the callback sends Checking before it blocks, and its second
  // send needs release_check.
  auto got = take(c, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<um::Checking>(got[0]));

  // An install replaces the check's receiver: the check's last word is dropped.
  c.start_install(release("2.0.0"));
  {
    // Setting the flag under the mutex keeps the waiter from testing the predicate, missing the
    // notify and then sleeping until its timeout.
    std::lock_guard lock(m);
    release_check = true;
  }
  cv.notify_all();
  // Exactly the install's two messages are expected. If the check's "late" result leaked through,
  // the count or the order would differ.
  got = take(c, 2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<um::Installing>(got[0]));
  EXPECT_EQ(std::get<um::InstallFailed>(got[1]).error, "no room for 2.0.0");
  // The released check sends on its own time, so the queue must stay empty for a while; testing at
  // once could pass before "late" was even sent.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(c.take_messages().empty());
  // Dropping the receiver ends the run as far as the controller is concerned, and the next start
  // is accepted.
  c.drop_receiver();
  EXPECT_FALSE(c.in_flight());
  EXPECT_TRUE(c.start_check());
  // release_check is still true, so this check sends Checking and its result without stopping,
  // which makes two messages.
  got = take(c, 2);
  EXPECT_EQ(got.size(), 2u);
  // The callback changes checks under this mutex, so the final read takes it too. The count is 2
  // because the refused start never ran the callback.
  std::lock_guard lock(m);
  EXPECT_EQ(checks, 2);
}

// Moving the receiver into a scoped local destroys it at the closing brace while the sender lives
// on. The result of send then turns from true to false, which tells a running task that nobody
// listens.
TEST(UpdateChannelTest, SendsAfterTheReceiverLeftAreDropped) {
  UpdateChannel ch = make_update_channel();
  EXPECT_TRUE(ch.sender.send(um::Checking{}));
  EXPECT_EQ(ch.receiver.take_all().size(), 1u);
  { UpdateReceiver gone = std::move(ch.receiver); }
  EXPECT_FALSE(ch.sender.send(um::Installing{}));
}

// Collects what the hooks installed by app_with were asked to do. An empty optional in stored
// stands for a save that cleared the ignored version.
struct Recorded {
  int checks = 0;
  std::vector<ReleaseInfo> installs;
  std::vector<std::optional<std::string>> stored;
  int engine_pushes = 0;  // of those, the ones meant for the engine too
};

// The hooks keep a reference to rec, so rec must outlive the returned app. check_starts is the
// answer the check hook gives: false plays a controller that refuses the start.
ui::MainApp app_with(Recorded& rec, bool check_starts = true) {
  ui::MainApp app;
  app.hooks.windows.start_update_check = [&rec, check_starts] {
    ++rec.checks;
    return check_starts;
  };
  app.hooks.windows.start_update_install = [&rec](const ReleaseInfo& r) { rec.installs.push_back(r); };
  app.hooks.settings.change_settings = [&rec](ui::SettingsChange change, bool tell_engine) {
    // Each change is applied to fresh defaults, so nothing carries over from one save to the next.
    AppSettings s = change(default_settings());
    rec.stored.push_back(s.ignored_update_version);
    rec.engine_pushes += tell_engine ? 1 : 0;
    // The promise is fulfilled before its future is returned, so the caller finds the result ready
    // and no thread is needed.
    std::promise<ui::SettingsSaved> done;
    done.set_value(s);
    return done.get_future();
  };
  return app;
}

TEST(AboutPageActions, IgnoreStopIgnoringInstallAndCheck) {
  Recorded rec;
  ui::MainApp app = app_with(rec);
  const ReleaseInfo r = release("2.0.0");

  // Ignore while offered: skipped at once and stored.
  app.updates.status = us::Available{r};
  ui::UpdateRequests req;
  req.ignore = "2.0.0";
  ui::apply_update_requests(app, req, app.updates.status);
  EXPECT_EQ(app.updates.status, UpdateStatus(us::Skipped{r}));
  EXPECT_EQ(app.updates.ignored_version, "2.0.0");
  ASSERT_EQ(rec.stored.size(), 1u);
  EXPECT_EQ(rec.stored[0], "2.0.0");
  // The same release found again stays skipped; 2.0.1 is offered.
  EXPECT_EQ(apply_update_message(us::Checking{}, um::Checked{r}, app.updates.ignored_version, "1.1.2").status,
            UpdateStatus(us::Skipped{r}));
  EXPECT_EQ(
      apply_update_message(us::Checking{}, um::Checked{release("2.0.1")}, app.updates.ignored_version, "1.1.2").status,
      UpdateStatus(us::Available{release("2.0.1")}));

  // Ignore while not offered is dropped.
  ui::apply_update_requests(app, req, app.updates.status);
  // The status is Skipped by now, so the same ignore request no longer applies and nothing more is
  // stored.
  EXPECT_EQ(rec.stored.size(), 1u);

  // Stop ignoring while skipped.
  req = {};
  req.stop_ignoring = true;
  ui::apply_update_requests(app, req, app.updates.status);
  EXPECT_EQ(app.updates.status, UpdateStatus(us::Available{r}));
  EXPECT_EQ(app.updates.ignored_version, std::nullopt);
  ASSERT_EQ(rec.stored.size(), 2u);
  EXPECT_EQ(rec.stored[1], std::nullopt);
  ui::apply_update_requests(app, req, app.updates.status);  // not skipped any more: dropped
  EXPECT_EQ(rec.stored.size(), 2u);
  EXPECT_EQ(rec.engine_pushes, 0) << "the engine uses nothing of the ignored version";

  // Install: the status reads Installing in the same frame.
  req = {};
  req.install = r;
  ui::apply_update_requests(app, req, app.updates.status);
  // The hook only records the call and no message was delivered, so this status was set by
  // apply_update_requests itself.
  EXPECT_EQ(app.updates.status, UpdateStatus(us::Installing{}));
  ASSERT_EQ(rec.installs.size(), 1u);
  EXPECT_EQ(rec.installs[0], r);

  // Check: Checking only when the check really started.
  req = {};
  req.check = true;
  app.updates.status = us::Failed{"offline"};
  ui::apply_update_requests(app, req, app.updates.status);
  EXPECT_EQ(app.updates.status, UpdateStatus(us::Checking{}));
  Recorded busy_rec;
  ui::MainApp busy = app_with(busy_rec, false);
  busy.updates.status = us::Installing{};
  ui::apply_update_requests(busy, req, busy.updates.status);
  EXPECT_EQ(busy.updates.status, UpdateStatus(us::Installing{}));
  // The hook was asked and returned false, so the status above stayed Installing instead of
  // turning to Checking.
  EXPECT_EQ(busy_rec.checks, 1);
}

TEST(UpdateSectionTexts, SizesNotesHeadlinesButtonsAndTheReleaseDate) {
  // Units step by 1024: 1536 / 1024 gives 1.5 KB, while 1000 is still below one step and stays in
  // bytes. A size of 0 yields no line at all.
  EXPECT_EQ(ui::download_size_line(1536), "Download size: 1.5 KB");
  EXPECT_EQ(ui::download_size_line(1000), "Download size: 1000 B");
  EXPECT_EQ(ui::download_size_line(0), std::nullopt);
  EXPECT_EQ(ui::download_size_line(5ull << 30), "Download size: 5.0 GB");

  // 600 characters is the longest text kept whole; 700 are cut to the first 600 plus an ellipsis.
  const std::string exact(600, 'n');
  EXPECT_EQ(ui::shortened_notes(exact), exact);
  EXPECT_EQ(ui::shortened_notes(std::string(700, 'n')), exact + "\u2026");
  std::string wide;
  for (int i = 0; i < 601; ++i) wide += "\xC3\xA9";  // é counts as one character
  // 601 two-byte characters take 1202 bytes. The cut falls after 600 characters, at byte 1200, and
  // so never splits a character.
  EXPECT_EQ(ui::shortened_notes(wide), wide.substr(0, 1200) + "\u2026");

  ReleaseInfo r = release("2.0.0");
  EXPECT_EQ(ui::release_headline(r), "Version 2.0.0 is available (released 2026-11-02).");
  r.published.clear();
  EXPECT_EQ(ui::release_headline(r), "Version 2.0.0 is available (released recently).");

  // One row for each status. The button is disabled while a check, an install or a restart is
  // under way.
  const struct {
    UpdateStatus status;
    const char* label;
    bool enabled;
  } cases[] = {{us::NotChecked{}, "Check for updates", true},  {us::Checking{}, "Check for updates", false},
               {us::UpToDate{}, "Check again", true},          {us::Available{r}, "Check for updates", true},
               {us::Skipped{r}, "Check again", true},          {us::Installing{}, "Check for updates", false},
               {us::Restarting{}, "Check for updates", false}, {us::Failed{"x"}, "Try again", true}};
  for (const auto& c : cases) {
    EXPECT_STREQ(ui::check_button_label(c.status), c.label) << c.status.index();
    EXPECT_EQ(ui::check_button_enabled(c.status), c.enabled) << c.status.index();
  }

  // Only UpToDate with a non-empty date replaces the built-in date; the other statuses tried here
  // fall back to it.
  EXPECT_EQ(ui::about_release_date(us::NotChecked{}), "2026-10-12");
  EXPECT_EQ(ui::about_release_date(us::UpToDate{"2026-11-02"}), "2026-11-02");
  EXPECT_EQ(ui::about_release_date(us::UpToDate{""}), "2026-10-12");
  EXPECT_EQ(ui::about_release_date(us::Available{r}), "2026-10-12");
  EXPECT_EQ(ui::about_release_date(us::Failed{"x"}), "2026-10-12");
}

}  // namespace

// The Settings page's edit copies against the shared settings: they follow a
// change made elsewhere unless the user holds an unsaved edit, a save stores
// only what the user edited over the record in force, "Keep default" brings the
// page in line, and a failed save shows in the error red (drawn headless).
#include <gtest/gtest.h>

#include <future>

#include "support/headless_ui.h"
#include "ui/main_window.h"
#include "ui/main_app.h"
#include "ui/modal_dialogs.h"
#include "ui/settings_model.h"
#include "ui/settings_page.h"

namespace {

using namespace wendrill;
using namespace wendrill::ui;

// A window whose shared settings live in `shared`; the hooks store into it.
struct Shared {
  AppSettings record = [] {
    AppSettings s = default_settings();
    s.download_dir = "/d/first";
    return s;
  }();
  std::optional<std::string> failure;
  MainApp app;

  Shared() {
    app.hooks.settings.read_settings = [this] { return record; };
    app.hooks.settings.commit_settings = [this](SettingsChange change) { return answered<AppSettings>(store(change)); };
    app.hooks.settings.change_settings = [this](SettingsChange change, bool) {
      return answered<AppSettings>(store(change));
    };
    app.hooks.jobs.create_job = [](wendrill_core::NewDownload) { return answered<Job>(Job{}); };
    start_settings_edit(app, record);
  }
  SettingsSaved store(const SettingsChange& change) {
    if (failure) return wendrill_core::fail(Refusal(*failure));
    record = change(record);
    return record;
  }
};

TEST(SettingsEdit, FollowsChangesMadeElsewhereUnlessTheUserHoldsAnEdit) {
  Shared s;
  s.record.default_chunks = 5;  // through the local API
  follow_shared_settings(s.app);
  EXPECT_EQ(s.app.settings.edit.chunks, "5");

  // An unsaved edit stays, and so does the rest of the page meanwhile.
  s.app.settings.edit.speed_limit = "100";
  s.record.download_dir = "/d/api";
  s.record.ignored_update_version = "2.0.0";
  follow_shared_settings(s.app);
  EXPECT_EQ(s.app.settings.edit.speed_limit, "100");
  EXPECT_EQ(s.app.settings.edit.download_dir, "/d/first");
  EXPECT_EQ(s.app.updates.ignored_version, "2.0.0");  // not a page edit: always followed

  // Once the edit is undone the page shows the change made elsewhere.
  s.app.settings.edit.speed_limit = "";
  follow_shared_settings(s.app);
  EXPECT_EQ(s.app.settings.edit.download_dir, "/d/api");
}

TEST(SettingsEdit, ASaveStoresTheEditsOverTheRecordInForce) {
  Shared s;
  s.record.global_speed_limit_bps = 1500;  // shown as 1 KB/s
  follow_shared_settings(s.app);
  s.app.settings.edit.chunks = "40";
  s.record.download_dir = "/d/api";  // elsewhere, while the page holds its edit
  s.record.always_checksum = true;
  commit_settings(s.app);
  poll_settings_work(s.app);
  EXPECT_EQ(s.record.default_chunks, 32u);
  EXPECT_EQ(s.record.download_dir, "/d/api");
  EXPECT_TRUE(s.record.always_checksum);
  EXPECT_EQ(s.record.global_speed_limit_bps, 1500u);  // not edited: not rounded to whole KB/s
  EXPECT_EQ(s.app.settings.work.message, "Settings saved");
  EXPECT_FALSE(s.app.settings.work.message_failed);
  ASSERT_TRUE(s.app.shell.status);
  EXPECT_EQ(s.app.shell.status->text, "Settings saved");

  // The page shows what was stored: the edit as the record holds it, and the folder
  // changed meanwhile elsewhere.
  EXPECT_EQ(s.app.settings.edit.chunks, "32");
  EXPECT_EQ(s.app.settings.edit.download_dir, "/d/api");
  EXPECT_TRUE(s.app.settings.edit.always_checksum);
  follow_shared_settings(s.app);
  EXPECT_EQ(s.app.settings.edit.chunks, "32");
  s.record.default_chunks = 7;
  follow_shared_settings(s.app);
  EXPECT_EQ(s.app.settings.edit.chunks, "7");
  EXPECT_EQ(s.app.settings.edit.download_dir, "/d/api");

  s.app.shell.status.reset();
  s.failure = "disk I/O error";
  s.app.settings.edit.chunks = "3";
  commit_settings(s.app);
  poll_settings_work(s.app);
  EXPECT_EQ(s.app.settings.work.message, "disk I/O error");
  EXPECT_TRUE(s.app.settings.work.message_failed);
  EXPECT_FALSE(s.app.shell.status);
  EXPECT_EQ(s.record.default_chunks, 7u);
}

// Typed on while the save ran: that edit stays, and counts as unsaved.
TEST(SettingsEdit, AnEditMadeDuringTheSaveStays) {
  Shared s;
  std::promise<SettingsSaved> done;
  s.app.hooks.settings.commit_settings = [&](SettingsChange change) {
    done.set_value(s.store(change));
    return done.get_future();
  };
  s.app.settings.edit.chunks = "40";
  commit_settings(s.app);
  s.app.settings.edit.speed_limit = "200";
  poll_settings_work(s.app);
  EXPECT_EQ(s.record.default_chunks, 32u);
  EXPECT_EQ(s.app.settings.edit.speed_limit, "200");
  EXPECT_NE(s.app.settings.edit, s.app.settings.work.edit_base);
}

TEST(SettingsEdit, KeepDefaultBringsThePageInLine) {
  Shared s;
  s.app.settings.edit.chunks = "12";  // an unsaved edit of another field
  ASSERT_TRUE(s.app.modal.open(BrowserPrompt{"https://e.test/a.bin", "", " /d/kept ", true}));
  start_browser_download(s.app);
  poll_window_calls(s.app);  // the add's answer starts the change, whose result comes in the same look
  EXPECT_EQ(s.record.download_dir, "/d/kept");
  EXPECT_FALSE(s.record.prompt_save_location);
  follow_shared_settings(s.app);
  EXPECT_EQ(s.app.settings.edit.download_dir, "/d/kept");
  EXPECT_FALSE(s.app.settings.edit.prompt_save_location);
  EXPECT_EQ(s.app.settings.edit.chunks, "12");
  // Saving the page now stores the edit and keeps the new default.
  commit_settings(s.app);
  poll_settings_work(s.app);
  EXPECT_EQ(s.record.default_chunks, 12u);
  EXPECT_EQ(s.record.download_dir, "/d/kept");
  EXPECT_FALSE(s.record.prompt_save_location);
}

TEST(SettingsEdit, TheSaveResultIsGreenOnlyForASuccess) {
  wendrill_test::HeadlessUi ui(ImVec2(1280, 6000));  // tall enough that nothing of the page is clipped
  Shared s;
  const auto draw = [&] {
    ui.window_frame([&] { settings_page(s.app); });
    return std::pair{ui.vertices_in(palette::kSuccess), ui.vertices_in(palette::kDanger)};
  };
  const auto [green_before, red_before] = draw();
  s.app.settings.work.message = "disk I/O error";
  s.app.settings.work.message_failed = true;
  const auto [green_failed, red_failed] = draw();
  EXPECT_EQ(green_failed, green_before);
  EXPECT_GT(red_failed, red_before);
  s.app.settings.work.message = "Settings saved";
  s.app.settings.work.message_failed = false;
  const auto [green_saved, red_saved] = draw();
  EXPECT_GT(green_saved, green_before);
  EXPECT_EQ(red_saved, red_before);
}

}  // namespace

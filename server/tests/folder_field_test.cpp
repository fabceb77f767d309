// "Browse" without a window: the picker runs on its own thread, the frame puts
// its answer into the field it was opened for, and a picker whose field has
// gone is closed.
#include "ui/folder_field.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <thread>

#include "support/eventually.h"

namespace {

using namespace wendrill;
using namespace wendrill::ui;
// Looks at the picker once per "frame" until its run is over.
bool poll_until_done(MainApp& app) {
  return wendrill_test::eventually(
      [&] {
        poll_folder_pick(app);
        return !app.folder_pick.run;
      },
      std::chrono::seconds(10));
}

TEST(FolderField, TheAnswerGoesToTheFieldItWasOpenedFor) {
  // Plain texts in the table: at -O3 GCC 12 takes the strings of a table built in place
  // as read before they are written (-Wmaybe-uninitialized).
  const struct {
    FolderChoice::Outcome outcome;
    const char* folder;
    FolderField field;
    const char* form;
    const char* settings;
    const char* status;  // none: no status line
  } cases[] = {
      {FolderChoice::Outcome::Chosen, "/picked", FolderField::NewDownload, "/picked", "/s", nullptr},
      {FolderChoice::Outcome::Chosen, "/picked", FolderField::Settings, "/f", "/picked", nullptr},
      {FolderChoice::Outcome::Cancelled, "", FolderField::NewDownload, "/f", "/s", nullptr},
      {FolderChoice::Outcome::Unavailable, "", FolderField::Settings, "/f", "/s",
       "No folder picker found: install zenity or kdialog"},
  };
  for (const auto& c : cases) {
    MainApp app;
    app.new_download.texts.save_dir = "/f";
    app.settings.edit.download_dir = "/s";
    int picks = 0;
    app.hooks.desktop.pick_folder = [&, answer = FolderChoice{c.outcome, c.folder}](std::stop_token) {
      ++picks;
      return answer;
    };
    start_folder_pick(app, c.field);
    start_folder_pick(app, FolderField::NewDownload);  // one picker at a time
    ASSERT_TRUE(poll_until_done(app));
    EXPECT_EQ(picks, 1);
    EXPECT_EQ(app.new_download.texts.save_dir, c.form);
    EXPECT_EQ(app.settings.edit.download_dir, c.settings);
    EXPECT_EQ(app.shell.status ? std::optional(app.shell.status->text) : std::nullopt,
              c.status ? std::optional<std::string>(c.status) : std::nullopt);
  }
}

TEST(FolderField, APickerForAClosedDialogIsClosed) {
  MainApp app;
  ASSERT_TRUE(app.modal.open(BrowserPrompt{"https://e.test/a", "", "/d", false}));
  std::atomic<bool> started{false}, stopped{false};
  app.hooks.desktop.pick_folder = [&](std::stop_token stop) {
    started = true;
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    cv.wait(lock, stop, [] { return false; });  // open until closed
    stopped = true;
    return FolderChoice{FolderChoice::Outcome::Chosen, "/late"};
  };
  start_folder_pick(app, FolderField::BrowserPrompt);
  EXPECT_TRUE(wendrill_test::eventually([&] { return started.load(); }, std::chrono::seconds(10)));
  poll_folder_pick(app);
  EXPECT_TRUE(app.folder_pick.run);  // still open while its dialog is

  app.modal.close();  // "Cancel"
  poll_folder_pick(app);
  EXPECT_FALSE(app.folder_pick.run);
  EXPECT_TRUE(stopped);
  ASSERT_TRUE(app.modal.open(BrowserPrompt{"https://e.test/b", "", "/d", false}));  // the next capture
  poll_folder_pick(app);
  EXPECT_EQ(app.modal.get<BrowserPrompt>()->folder, "/d");
}

}  // namespace

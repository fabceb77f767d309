// "Browse" in the real main window under a private Xvfb: a click on the New
// download form's button runs the picker (no portal on the session bus, a
// stand-in zenity first on PATH) and the folder it answers lands in the field.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "platform/folder_picker.h"
#include "support/programs.h"
#include "support/temp_dir.h"
#include "ui/main_window.h"
#include "support/window_test.h"

namespace {

using namespace wendrill::ui;
using wendrill_test::Pixels;

class FolderPickerWindowTest : public wendrill_test::WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    if (HasFatalFailure()) return;
    // No session bus to find a portal on: the picker goes to the programs.
    setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (dir_ / "no-bus").string()).c_str(), 1);
    const char* path = std::getenv("PATH");
    setenv("PATH", ((dir_ / "bin").string() + ":" + (path != nullptr ? path : "/usr/bin:/bin")).c_str(), 1);
    std::filesystem::create_directories(dir_ / "bin");
  }
  wendrill_test::TempDir dir_{"wendrill-picker-window"};
};

TEST_F(FolderPickerWindowTest, BrowseRunsThePickerAndItsFolderLandsInTheField) {
  const std::string chosen = "/home/u/Vid\u00e9os";
  wendrill_test::write_script(dir_ / "bin" / "zenity",
                              "echo \"$@\" > '" + (dir_ / "zenity.args").string() + "'\necho '" + chosen + "'\n");

  MainWindowHooks hooks;
  hooks.desktop.pick_folder = [](std::stop_token stop) {
    return wendrill::pick_folder(wendrill::folder_picker_setup(), std::move(stop));
  };

  std::thread pointer;
  std::atomic<bool> clicked{false}, click_ok{true};
  std::optional<std::string> landed;
  hooks.windows.after_render = [&](int w, int h, MainApp& app) {
    if (!app.new_download.open && !pointer.joinable()) {
      app.new_download.open = true;  // as the New download button does
      app.new_download.texts.save_dir = "/before";
      return true;
    }
    if (!pointer.joinable()) {
      // Browse is the form's first button: the first band of the control fill.
      const Pixels p = Pixels::read(w, h);
      // Until the modal's backdrop darkens the side panel, the page's own buttons show.
      if (p.count(palette::kSidePanel, 0, 300, 60, 700) > 0) return true;
      const auto browse = p.band(palette::kControl, 40, 0);
      if (!browse) return true;
      wendrill_test::maybe_save(p, "folder-picker-form.png");
      pointer = std::thread([&, x = browse->cx(), y = browse->cy()] {
        if (!wendrill_test::xdotool({"mousemove", std::to_string(x), std::to_string(y), "click", "1"})) {
          click_ok = false;
        }
        clicked = true;
      });
      return true;
    }
    if (clicked && !click_ok) return false;
    if (app.new_download.texts.save_dir != "/before" && !app.folder_pick.run) {
      landed = app.new_download.texts.save_dir;
      return false;
    }
    return true;
  };
  auto end = wendrill_test::run_window(MainWindowOptions{}, hooks, std::chrono::seconds(60));
  if (pointer.joinable()) pointer.join();
  ASSERT_TRUE(end.ok()) << end.error();
  ASSERT_TRUE(click_ok) << "xdotool failed (run scripts/setup.sh)";
  EXPECT_EQ(*end, WindowEnd::Stopped);
  EXPECT_EQ(landed, chosen);
  EXPECT_EQ(wendrill_test::read_file(dir_ / "zenity.args"), "--file-selection --directory\n");
}

}  // namespace

/*
 * Runs openbox on a given display and holds the constructor until the manager has announced itself
 * there. The result is reported through error_, which stays empty on success, so a test checks
 * ok() before relying on the manager.
 */
#include "support/window_manager.h"

#include "support/eventually.h"

#include <fstream>
#include <string>
#include <vector>

namespace wendrill_test {
namespace {

constexpr const char* kDesktopKeys = R"(<?xml version="1.0" encoding="UTF-8"?>
<openbox_config xmlns="http://openbox.org/3.4/rc">
  <focus><focusNew>yes</focusNew><followMouse>no</followMouse></focus>
  <keyboard>
    <keybind key="W-Up"><action name="Maximize"/></keybind>
    <keybind key="W-Down"><action name="Unmaximize"/></keybind>
    <keybind key="W-Left">
      <action name="Unmaximize"/>
      <action name="MoveResizeTo"><x>0</x><y>0</y><width>50%</width><height>100%</height></action>
    </keybind>
    <keybind key="A-Tab"><action name="NextWindow"><dialog>no</dialog></action></keybind>
  </keyboard>
</openbox_config>
)";

}  // namespace

WindowManager::WindowManager(const std::string& display, bool desktop_keys) {
  ProcessOptions options;
  // HOME is the private folder and XDG_CONFIG_HOME has no value, which keeps the user's own
  // openbox settings out of the test.
  options.env = {{"DISPLAY", display}, {"HOME", home_.path().string()}, {"XDG_CONFIG_HOME", std::nullopt}};
  options.output_file = home_ / "openbox.log";
  std::vector<std::string> command = {"openbox", "--sm-disable"};
  if (desktop_keys) {
    const auto rc = home_ / "rc.xml";
    // The temporary stream closes at the end of this statement, so the file is complete before
    // openbox starts.
    std::ofstream(rc) << kDesktopKeys;
    command.insert(command.end(), {"--config-file", rc.string()});
  }
  process_ = start_process(command, options);
  if (!process_.started()) {
    error_ = "openbox could not be started (run scripts/setup.sh): " + process_.error();
    return;
  }
  // A running manager names its check window on the root window.
  const auto managing = [&] {
    ProcessOptions look;
    look.env = {{"DISPLAY", display}};
    look.timeout = std::chrono::seconds(5);
    const ProcessResult r = run_process({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}, look);
    // xprop can exit with 0 when the property is absent, so the text is checked as well.
    return r.exit_code == 0 && r.out.find("window id") != std::string::npos;
  };
  if (!eventually(managing, std::chrono::seconds(15))) {
    error_ = "openbox did not take the screen: " + read_file(home_ / "openbox.log");
    process_.stop();
  }
}

// The process is stopped before the members go, so home_ is removed only after that.
WindowManager::~WindowManager() { process_.stop(SIGTERM, std::chrono::seconds(5)); }

}  // namespace wendrill_test

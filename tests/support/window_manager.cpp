#include "support/window_manager.h"

#include "support/eventually.h"

namespace wendrill_test {

WindowManager::WindowManager(const std::string& display) {
  ProcessOptions options;
  options.env = {{"DISPLAY", display}, {"HOME", home_.path().string()}, {"XDG_CONFIG_HOME", std::nullopt}};
  options.output_file = home_ / "openbox.log";
  process_ = start_process({"openbox", "--sm-disable"}, options);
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
    return r.exit_code == 0 && r.out.find("window id") != std::string::npos;
  };
  if (!eventually(managing, std::chrono::seconds(15))) {
    error_ = "openbox did not take the screen: " + read_file(home_ / "openbox.log");
    process_.stop();
  }
}

WindowManager::~WindowManager() { process_.stop(SIGTERM, std::chrono::seconds(5)); }

}  // namespace wendrill_test

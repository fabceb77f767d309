// The real binary as the main process under a private X server.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "support/eventually.h"
#include "support/process_run.h"
#include "support/temp_dir.h"
#include "support/xvfb.h"

namespace wendrill {
namespace {

using wendrill_test::eventually;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Looks through the process's threads under /proc, where each comm file holds the name and a
// newline. Linux keeps at most 15 characters of a thread name; "wendrill-engine" is exactly 15,
// and a longer name would never match. If the directory cannot be opened, the error code leaves an
// empty walk and the answer is false.
bool has_thread_named(pid_t pid, const std::string& name) {
  std::error_code ec;
  for (const auto& t : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    if (wendrill_test::read_file(t.path() / "comm") == name + "\n") return true;
  }
  return false;
}

// Follows the running program from outside, through its log file, its thread names and the X
// server's window list, and kills it at the end.
TEST(MainWindowProcess, StartsItsWindowWithEngineThreads) {
  wendrill_test::Xvfb x;
  if (!x.ok()) GTEST_SKIP() << "no Xvfb: " << x.error();
  wendrill_test::TempDir dir;
  wendrill_test::ProcessOptions options;
  options.env = {
      {"DISPLAY", x.display()},
      {"WAYLAND_DISPLAY", std::nullopt},
      {"HOME", dir.path().string()},
      {"WENDRILL_DATA_DIR", (dir / "data").string()},
      {"WENDRILL_DOWNLOAD_DIR", (dir / "dl").string()},
      {"WENDRILL_BIND", "127.0.0.1:" + std::to_string(wendrill_test::free_tcp_port())},
      {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent"},
      {"NO_COLOR", "1"},
      // Mesa keeps allocations until its driver unloads; the process ends by _Exit anyway.
      {"ASAN_OPTIONS", "detect_leaks=0"},
  };
  // Output goes to a file so that it can be read again and again while the program is still
  // running.
  const fs::path log = dir / "out.log";
  options.output_file = log;
  auto program = wendrill_test::start_process({WENDRILL_BINARY}, options);
  ASSERT_TRUE(program.started()) << program.error();

  const bool started = eventually(
      [&] { return wendrill_test::read_file(log).find("starting native Windows UI") != std::string::npos; }, 60s);
  EXPECT_TRUE(started) << wendrill_test::read_file(log);
  // Polled as well, since the log line alone does not show that the engine's threads are up.
  EXPECT_TRUE(eventually([&] { return has_thread_named(program.pid(), "wendrill-engine"); }, 20s));
  // The window itself: xdotool finds it by its title.
  if (fs::exists("/usr/bin/xdotool")) {
    // With --sync xdotool waits until a matching window exists, so the timeout is what ends the
    // search if none appears. The anchors keep out longer titles that merely contain the name.
    auto found =
        wendrill_test::run_process({"/usr/bin/xdotool", "search", "--sync", "--name", "^Wendrill$"},
                                   wendrill_test::ProcessOptions{.timeout = 30s, .env = {{"DISPLAY", x.display()}}});
    EXPECT_FALSE(found.timed_out);
    EXPECT_FALSE(found.out.empty());
    // Desktops match the window to the program by its X11 class.
    auto by_class =
        wendrill_test::run_process({"/usr/bin/xdotool", "search", "--classname", "^Wendrill$"},
                                   wendrill_test::ProcessOptions{.timeout = 30s, .env = {{"DISPLAY", x.display()}}});
    EXPECT_FALSE(by_class.timed_out);
    // xdotool prints window ids, so equal output means that both searches found the same windows.
    EXPECT_EQ(by_class.out, found.out);
  }
  // Checked before the stop, because the program should keep running until it is told to end.
  EXPECT_TRUE(program.alive()) << "the program ended early: " << wendrill_test::read_file(log);
  // SIGKILL cannot be caught, so no shutdown code runs and the database checked next must have
  // been created while the program was running.
  program.stop(SIGKILL);
  EXPECT_TRUE(fs::exists(dir / "data/wendrill.db"));
}

}  // namespace
}  // namespace wendrill

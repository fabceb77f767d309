// The real binary as the main process under a private X server.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "runtime/child_process.h"
#include "support/temp_dir.h"
#include "support/xvfb.h"

extern char** environ;

namespace wendrill {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

template <class F>
bool eventually(F pred, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return pred();
}

bool has_thread_named(pid_t pid, const std::string& name) {
  std::error_code ec;
  for (const auto& t : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    if (wendrill_test::read_file(t.path() / "comm") == name + "\n") return true;
  }
  return false;
}

TEST(MainWindowProcess, StartsItsWindowWithEngineThreads) {
  wendrill_test::Xvfb x;
  if (!x.ok()) GTEST_SKIP() << "no Xvfb: " << x.error();
  wendrill_test::TempDir dir;
  setenv("DISPLAY", x.display().c_str(), 1);
  setenv("HOME", dir.path().c_str(), 1);
  setenv("WENDRILL_DATA_DIR", (dir / "data").c_str(), 1);
  setenv("WENDRILL_DOWNLOAD_DIR", (dir / "dl").c_str(), 1);
  setenv("WENDRILL_BIND", ("127.0.0.1:" + std::to_string(wendrill_test::free_tcp_port())).c_str(), 1);
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent", 1);
  setenv("NO_COLOR", "1", 1);
  // Mesa keeps allocations until its driver unloads; the process ends by _Exit anyway.
  setenv("ASAN_OPTIONS", "detect_leaks=0", 1);

  const fs::path log = dir / "out.log";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  char* argv[] = {const_cast<char*>(WENDRILL_BINARY), nullptr};
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, WENDRILL_BINARY, &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);

  const bool started = eventually(
      [&] { return wendrill_test::read_file(log).find("starting native Windows UI") != std::string::npos; }, 20s);
  EXPECT_TRUE(started) << wendrill_test::read_file(log);
  EXPECT_TRUE(eventually([&] { return has_thread_named(pid, "wendrill-engine"); }, 5s));
  // The window itself: xdotool finds it by its title.
  if (fs::exists("/usr/bin/xdotool")) {
    auto found = wendrill_core::run_program("/usr/bin/xdotool", {"search", "--sync", "--name", "^Wendrill$"},
                                            wendrill_core::RunOptions{.timeout = 10s});
    ASSERT_TRUE(found.ok());
    EXPECT_FALSE(found->out.empty());
    // Desktops match the window to the program by its X11 class.
    wendrill_core::RunOptions within;
    within.timeout = 10s;
    auto by_class = wendrill_core::run_program("/usr/bin/xdotool", {"search", "--classname", "^Wendrill$"}, within);
    ASSERT_TRUE(by_class.ok());
    EXPECT_EQ(by_class->out, found->out);
  }
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), 0) << "the program ended early: " << wendrill_test::read_file(log);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  EXPECT_TRUE(fs::exists(dir / "data/wendrill.db"));
}

}  // namespace
}  // namespace wendrill

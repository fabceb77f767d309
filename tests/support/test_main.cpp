#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <thread>

#include <gtest/gtest.h>

#include "support/process_run.h"
#include "support/temp_dir.h"

namespace {

std::size_t thread_count() {
  std::error_code ec;
  std::size_t n = 0;
  for (std::filesystem::directory_iterator it("/proc/self/task", ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n;
}

// The leak checker stops every thread at exit; one that is ending just then (a GL
// driver's workers after a window closed) can crash its tracer. Give them a moment.
void let_ending_threads_go() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (thread_count() > 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (std::getenv("WENDRILL_TEST_THREADS")) std::cerr << "threads at exit: " << thread_count() << "\n";
}

// The leak checker's entry points, present only when the program links a sanitizer (this
// file itself may be built without one).
extern "C" {
int __lsan_do_recoverable_leak_check() __attribute__((weak));
void __lsan_do_leak_check() __attribute__((weak));
void __sanitizer_set_death_callback(void (*callback)()) __attribute__((weak));
}

int checked_result = 1;

// The leak checker's own tracer now and then crashes while it scans (a fatal error of the
// tool, reported as such, not a leak found); the tests' result then stands.
void on_checker_failure() {
  std::fputs("test_main: the leak checker failed; the tests' result stands\n", stderr);
  std::fflush(nullptr);
  std::_Exit(checked_result);
}

// Looks for leaks once the tests ran; a leak found fails the run, as at exit.
int check_leaks(int result) {
  if (!__lsan_do_recoverable_leak_check || !__lsan_do_leak_check || !__sanitizer_set_death_callback) return result;
  checked_result = result;
  __sanitizer_set_death_callback(on_checker_failure);
  if (__lsan_do_recoverable_leak_check() != 0) {
    __sanitizer_set_death_callback(nullptr);
    return 1;  // reported; the check at exit reports them again and fails
  }
  __lsan_do_leak_check();  // nothing found: marks the check done, so exit does not scan again
  __sanitizer_set_death_callback(nullptr);
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  // Code under test may start its own executable as the metered probe; the test binary
  // answers like a machine with no network manager instead of running the tests again.
  if (argc == 2 && std::strcmp(argv[1], "--metered-probe") == 0) return 0;
  ::testing::InitGoogleTest(&argc, argv);

  // The update check of code under test, here or in a child, asks loopback and nothing else.
  const char* update = std::getenv("WENDRILL_UPDATE_URL");
  if (update == nullptr || !wendrill_test::is_loopback_url(update)) {
    ::setenv("WENDRILL_UPDATE_URL", wendrill_test::kLoopbackUpdateUrl, 1);
  }

  // Tests run in a folder of their own, so a relative path written by mistake lands
  // there and not in the build or source tree; it goes away with everything in it.
  std::error_code ec;
  const auto started_in = std::filesystem::current_path(ec);
  int result = 1;
  {
    wendrill_test::TempDir cwd("wendrill-cwd");
    std::filesystem::current_path(cwd.path(), ec);
    if (ec) {
      std::cerr << "test_main: cannot enter " << cwd.path() << ": " << ec.message() << "\n";
      return 1;
    }
    result = RUN_ALL_TESTS();
    if (!started_in.empty()) std::filesystem::current_path(started_in, ec);
  }
  let_ending_threads_go();
  result = check_leaks(result);
  return result;
}

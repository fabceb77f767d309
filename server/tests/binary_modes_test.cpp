// The real executable in its command-line modes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "net/ip_address.h"
#include "support/process_run.h"
#include "support/temp_dir.h"
#include "support/xvfb.h"

namespace wendrill {
namespace {

using namespace std::chrono_literals;

// Every line "ADDRESS=0|1" with a parseable address, then at most one "default=0|1" as the last line.
void expect_well_formed_probe_answer(const std::string& out) {
  // getline strips the line ends, so the final newline is checked on the raw text below. Empty
  // output passes: there are no lines to check.
  std::istringstream lines(out);
  std::vector<std::string> all;
  for (std::string line; std::getline(lines, line);) all.push_back(line);
  if (!out.empty()) {
    EXPECT_EQ(out.back(), '\n');
  }
  for (std::size_t i = 0; i < all.size(); ++i) {
    const std::string& line = all[i];
    if (line.rfind("default=", 0) == 0) {
      // This also limits the answer to one default line: of two in three lines, the one at index 1
      // gives 2, not 3, and fails.
      EXPECT_EQ(i + 1, all.size()) << "default= comes last";
      EXPECT_TRUE(line == "default=0" || line == "default=1") << line;
      continue;
    }
    const auto eq = line.find('=');
    // ASSERT returns from this helper only, before substr could use npos; the calling test goes
    // on.
    ASSERT_NE(eq, std::string::npos) << line;
    EXPECT_TRUE(wendrill_core::IpAddress::parse(line.substr(0, eq)).has_value()) << line;
    EXPECT_TRUE(line.substr(eq + 1) == "0" || line.substr(eq + 1) == "1") << line;
  }
}

TEST(Binary, MeteredProbeExitsZeroWithOnlyWellFormedLines) {
  auto r = wendrill_test::run_process({WENDRILL_BINARY, "--metered-probe", "--ignored"}, 30s);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "") << "the probe logs nothing";
  expect_well_formed_probe_answer(r.out);
}

TEST(Binary, WindowModesWithoutADisplayExitNonZeroWithoutLogging) {
  wendrill_test::TempDir dir;
  wendrill_test::ProcessOptions options;
  options.timeout = 60s;
  // No display for the window; an address where no main process listens.
  options.env = {
      {"DISPLAY", std::nullopt},
      {"WAYLAND_DISPLAY", std::nullopt},
      {"WENDRILL_BIND", "127.0.0.1:" + std::to_string(wendrill_test::free_tcp_port())},
      {"WENDRILL_DATA_DIR", (dir / "data").string()},
  };
  // The escape \xff ends at the dot, which is no hex digit, and the byte 0xFF occurs nowhere in
  // valid UTF-8.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--new", "https://example.test/f"},
        std::vector<std::string>{"--download", "67e55044-10b1-426f-9247-bb680e5fe0c8"},
        // A value that is not text is refused before any window.
        std::vector<std::string>{"--new", "https://example.test/f", "--filename", "bad\xff.bin"}}) {
    std::vector<std::string> argv = {WENDRILL_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = wendrill_test::run_process(argv, options);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    // rfind from position 0 can match only at the start, so 0 means the prefix is there and npos
    // that it is not.
    EXPECT_EQ(r.err.rfind("Error: ", 0), 0u) << r.err;
  }
  // The loop checks only the prefix; the exact message here shows that the value was refused, not
  // the missing display.
  auto refused = wendrill_test::run_process(
      {WENDRILL_BINARY, "--new", "https://example.test/f", "--filename", "bad\xff.bin"}, options);
  EXPECT_EQ(refused.err, "Error: the value of --filename is not valid UTF-8 text\n");
  // The test names this directory but does not create it, so it would exist only if a run had made
  // it.
  EXPECT_FALSE(std::filesystem::exists(dir / "data")) << "no main process started";
}

TEST(Binary, DownloadWindowWithoutTheMainProcessClosesByItselfWithZero) {
  wendrill_test::Xvfb x;
  // The skip returns from the test body, so the binary runs only with a working display.
  if (!x.ok()) GTEST_SKIP() << "no Xvfb: " << x.error();
  wendrill_test::ProcessOptions options;
  // Far above the expected 4 s, so a slow machine passes while a window that stays open ends as
  // timed_out.
  options.timeout = 100s;
  options.env = {
      {"DISPLAY", x.display()},
      {"WAYLAND_DISPLAY", std::nullopt},
      {"WENDRILL_BIND", "127.0.0.1:" + std::to_string(wendrill_test::free_tcp_port())},
      {"ASAN_OPTIONS", "detect_leaks=0"},  // Mesa keeps its driver's allocations
  };
  // Six failed polls ("Wendrill closed"), then 2.5 s: about 4 s in all.
  auto r = wendrill_test::run_process({WENDRILL_BINARY, "--download", "67e55044-10b1-426f-9247-bb680e5fe0c8"}, options);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "") << "nothing is logged";
}

}  // namespace
}  // namespace wendrill

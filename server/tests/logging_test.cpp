/*
 * Checks the log set-up by what really reaches standard output. log_all installs a configuration
 * inside capture_stdout, writes five fixed messages through three targets and flushes; the first
 * test then searches the returned text for the messages its filter should let through. The other
 * tests look at the registered targets and at the configuration read from the environment. Loggers
 * and environment variables belong to the whole process, so what one test sets stays in place for
 * the next unless it is put back.
 */
#include "main/logging.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <cctype>
#include <sstream>

#include "base/log.h"

namespace wendrill {
namespace {

namespace fs = std::filesystem;

// Runs `body` with standard output going to a file; gives what was written.
template <class F>
std::string capture_stdout(F&& body) {
  // Text buffered before the switch must go to the real standard output, not into the file.
  std::fflush(stdout);
  const fs::path file = fs::temp_directory_path() / ("wendrill-log-" + std::to_string(::getpid()));
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // The copy gets a descriptor of 10 or higher and keeps the real standard output open, so that it
  // can be put back on 1 afterwards.
  const int saved = ::fcntl(1, F_DUPFD_CLOEXEC, 10);
  ::dup2(fd, 1);
  body();
  // Flushed while descriptor 1 is still the file; later, buffered text would miss the capture.
  std::fflush(stdout);
  ::dup2(saved, 1);
  ::close(saved);
  ::close(fd);
  std::ifstream in(file);
  std::stringstream s;
  s << in.rdbuf();
  fs::remove(file);
  return s.str();
}

std::string log_all(const LogConfig& config) {
  return capture_stdout([&] {
    install_logging(config);
    wendrill_core::logger("wendrill")->info("starting native Windows UI");
    wendrill_core::logger("wendrill")->debug("debug line");
    wendrill_core::logger("wendrill::store")->debug("store debug");
    wendrill_core::logger("wendrill::store")
        ->warn("{}", wendrill_core::with_fields("skipping corrupt job row", "error", "bad json"));
    wendrill_core::logger("wendrill_core::late")->info("made after set-up");
    // Flushed inside the captured body, because a line still held back when descriptor 1 is
    // restored would not be in the result.
    flush_logs();
  });
}

TEST(Logging, FilterFormatAndColour) {
  const std::string plain = log_all({std::nullopt, false});
  // "2026-12-16T05:37:10.123456Z  INFO wendrill: starting native Windows UI"
  const auto at = plain.find("  INFO wendrill: starting native Windows UI\n");
  ASSERT_NE(at, std::string::npos) << plain;
  // The stamp takes 27 characters before the match: 10 for the date, T, 8 for the time, a dot, 6
  // digits and Z. With fewer in front, the unsigned subtraction below would wrap.
  ASSERT_GE(at, 27u);
  const std::string stamp = plain.substr(at - 27, 27);
  // The stamp must open its line. When it opens the whole text, at is 27 and the index at - 28 is
  // not evaluated.
  EXPECT_TRUE(at == 27 || plain[at - 28] == '\n') << plain;
  EXPECT_EQ(stamp.size(), 27u);
  for (std::size_t i = 0; i < stamp.size(); ++i) {
    // A 0 in the pattern stands for any digit and other characters for themselves, so index 4 must
    // be a dash and index 10 a T.
    const char want = "0000-00-00T00:00:00.000000Z"[i];
    if (want == '0') {
      EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(stamp[i]))) << stamp;
    } else {
      EXPECT_EQ(stamp[i], want) << stamp;
    }
  }
  EXPECT_NE(plain.find(" WARN wendrill::store: skipping corrupt job row error=\"bad json\"\n"), std::string::npos)
      << plain;
  EXPECT_NE(plain.find(" INFO wendrill_core::late: made after set-up\n"), std::string::npos) << plain;
  // Both debug messages contain this word, so one search covers the two targets.
  EXPECT_EQ(plain.find("debug"), std::string::npos) << "DEBUG is filtered out by default";
  EXPECT_EQ(plain.find('\x1b'), std::string::npos);

  // Each row gives a filter and which of three messages must appear. With
  // "warn,wendrill::store=debug" the main target loses even its info line while the store target
  // shows debug. Text that is no valid filter, such as "wendrill::store=bogus", gives the same
  // result as having no filter.
  struct Case {
    const char* filter;
    bool main_info, main_debug, store_debug;
  } cases[] = {
      {"debug", true, true, true},
      {"not a filter", true, false, false},
      {"", true, false, false},
      {"warn,wendrill::store=debug", false, false, true},
      {"wendrill::store=bogus", true, false, false},
      {"OFF", false, false, false},
  };
  for (const auto& c : cases) {
    const std::string out = log_all({std::string(c.filter), false});
    EXPECT_EQ(out.find("starting native Windows UI") != std::string::npos, c.main_info) << c.filter;
    EXPECT_EQ(out.find("debug line") != std::string::npos, c.main_debug) << c.filter;
    EXPECT_EQ(out.find("store debug") != std::string::npos, c.store_debug) << c.filter;
  }

  const std::string coloured = log_all({std::nullopt, true});
  EXPECT_NE(coloured.find('\x1b'), std::string::npos);
  // The search starts at the target name, so colour codes written before it cannot break the
  // match.
  EXPECT_NE(coloured.find("wendrill: starting native Windows UI"), std::string::npos);
  // Puts the plain set-up back, since the coloured one would otherwise stay for later tests.
  install_logging({std::nullopt, false});
}

TEST(Logging, EveryTargetIsRegistered) {
  install_logging({std::nullopt, false});
  for (auto target : kLogTargets) EXPECT_NE(spdlog::get(std::string(target)), nullptr) << target;
}

TEST(Logging, ConfigFromEnvironment) {
  ::unsetenv("SPDLOG_LEVEL");
  ::unsetenv("NO_COLOR");
  // Both variables are cleared first, so the defaults show whatever environment the tests were
  // started in.
  LogConfig c = log_config_from_env();
  EXPECT_FALSE(c.filter.has_value());
  EXPECT_TRUE(c.colour);
  ::setenv("NO_COLOR", "", 1);
  EXPECT_TRUE(log_config_from_env().colour) << "an empty NO_COLOR keeps colour";
  ::setenv("NO_COLOR", "1", 1);
  ::setenv("SPDLOG_LEVEL", "debug", 1);
  c = log_config_from_env();
  EXPECT_FALSE(c.colour);
  EXPECT_EQ(c.filter, "debug");
  ::unsetenv("SPDLOG_LEVEL");
  ::unsetenv("NO_COLOR");
}

}  // namespace
}  // namespace wendrill

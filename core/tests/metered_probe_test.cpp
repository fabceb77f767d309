/*
 * Follows the metered flag from the text a probe prints to the answers built on it. A ProbeRunner
 * supplies that text or nothing, so most tests pass a lambda, while the last ones start a real
 * script as the child process. The parsers turn the text into a table by address and a separate
 * verdict for the default connection. Throughout, "not metered" and "unknown" stay apart: the
 * first is false, the second a missing entry or an empty optional.
 */
#include "net/metered_probe.h"

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/white_space.h"
#include "support/programs.h"

namespace wendrill_core {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// For literals known to be valid; the parse result is dereferenced unchecked.
IpAddress probe_ip(const char* text) { return *IpAddress::parse(text); }

TEST(IpAddressText, StrictFormsOnly) {
  struct Case {
    const char* text;
    // Accepted text is written back in one canonical form, so IPv6 comes out in small letters with
    // its longest run of zeros shortened.
    const char* canonical;  // nullptr: refused
  } cases[] = {
      {"192.168.1.20", "192.168.1.20"},
      {"0.0.0.0", "0.0.0.0"},
      {"255.255.255.255", "255.255.255.255"},
      {"192.168.01.20", nullptr},  // leading zero in one part
      {"256.1.1.1", nullptr},
      {"1.2.3", nullptr},
      {"1.2.3.4.5", nullptr},
      {" 1.2.3.4", nullptr},
      {"1.2.3.4 ", nullptr},
      {"", nullptr},
      {"fe80::1%eth0", nullptr},  // scope suffix
      {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
      {"::ffff:10.0.0.1", "::ffff:10.0.0.1"},
      {"::", "::"},
      {"wlan0", nullptr},
  };
  for (const auto& c : cases) {
    const auto parsed = IpAddress::parse(c.text);
    if (c.canonical == nullptr) {
      EXPECT_FALSE(parsed.has_value()) << c.text;
    } else {
      ASSERT_TRUE(parsed.has_value()) << c.text;
      EXPECT_EQ(parsed->to_string(), c.canonical);
    }
  }
  EXPECT_FALSE(IpAddress::parse(std::string_view("1.2.3.4\0x", 9)).has_value());
}

TEST(WhiteSpace, TrimsUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(trim_white_space(" \t\r\n a b \v\f"), "a b");
  EXPECT_EQ(trim_white_space("\xC2\xA0\xE3\x80\x80x\xE2\x80\x89"), "x");  // NBSP, ideographic, thin space
  // C0 A0 would decode to U+0020 if overlong forms were let through; the bytes have to stay
  // untouched.
  EXPECT_EQ(trim_white_space("\xC0\xA0x"), "\xC0\xA0x");                  // an overlong space is not a space
  EXPECT_EQ(trim_white_space("   "), "");
  // The euro sign begins with the same byte E2 as the thin space above, so trimming must compare
  // whole characters and not single bytes.
  EXPECT_EQ(trim_white_space("x\xE2\x82\xAC"), "x\xE2\x82\xAC");
}

TEST(ProbeAnswer, AddressLines) {
  const std::string answer =
      "10.0.0.5=1\r\n"   // carriage return before the line end
      "10.0.0.6=1   \n"  // spaces after the flag
      "  10.0.0.7=1\n"   // spaces before the line are trimmed away
      "10.0.0.8 =1\n"    // space before "=": ignored
      "10.0.0.9= 1\n"    // space after "=": not metered
      "10.0.01.10=1\n"   // leading zero: ignored
      "10.0.0.11=yes\n"  // any flag but exactly 1: not metered
      "10.0.0.12=10\n"
      "10.0.0.13\n"  // no "=": ignored
      "10.0.0.14=\n"
      "10.0.0.15=1\n10.0.0.15=0\n"  // the later line wins
      "2001:db8::1=1\n"
      "default=1\n"
      "\xFF\xFE=1\n"
      "10.0.0.16=1";  // no final newline
  const MeteredTable table = parse_probe_addresses(answer);
  const MeteredTable expected = {
      {probe_ip("10.0.0.5"), true},   {probe_ip("10.0.0.6"), true},   {probe_ip("10.0.0.7"), true},
      {probe_ip("10.0.0.9"), false},  {probe_ip("10.0.0.11"), false}, {probe_ip("10.0.0.12"), false},
      {probe_ip("10.0.0.14"), false}, {probe_ip("10.0.0.15"), false}, {probe_ip("2001:db8::1"), true},
      {probe_ip("10.0.0.16"), true},
  };
  EXPECT_EQ(table, expected);
  EXPECT_TRUE(parse_probe_addresses("").empty());
}

TEST(ProbeAnswer, DefaultLine) {
  struct Case {
    const char* answer;
    // nullopt means that no default line was found. Here the first such line decides, unlike the
    // address lines, where the last one wins. The key is matched with its exact case.
    std::optional<bool> verdict;
  } cases[] = {
      {"10.0.0.1=1\ndefault=1\n", true},
      {"default=0\n", false},
      {"default=\n", false},
      {"default=11\n", false},
      {"default=1 \n", true},  // trimmed first
      {"default=1\r\n", true},
      {"default=0\ndefault=1\n", false},  // the first decides
      {"  default=1\n", true},
      {"10.0.0.1=1\n", std::nullopt},
      {"", std::nullopt},
      {"Default=1\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_probe_default(c.answer), c.verdict) << c.answer;
}

TEST(ProbeAnswer, FormattedAnswerReadsBack) {
  const std::string text = format_probe_answer({{probe_ip("10.1.2.3"), true}, {probe_ip("fd00::7"), false}}, false);
  EXPECT_EQ(text, "10.1.2.3=1\nfd00::7=0\ndefault=0\n");
  EXPECT_EQ(parse_probe_addresses(text), (MeteredTable{{probe_ip("10.1.2.3"), true}, {probe_ip("fd00::7"), false}}));
  EXPECT_EQ(parse_probe_default(text), false);
  // An unknown default writes no line at all, so reading the text back gives unknown again and not
  // false.
  EXPECT_EQ(format_probe_answer({}, std::nullopt), "");
}

// Puts the environment variable back after each test. It belongs to the whole process, so a
// leftover value would change the outcome of later tests.
class ForceMetered : public ::testing::Test {
 protected:
  void SetUp() override {
    // Copied into a string, since the pointer from getenv may not survive a later setenv. An empty
    // saved_ records that the variable was unset, which differs from being set to an empty text.
    if (const char* v = std::getenv("WENDRILL_FORCE_METERED")) saved_ = v;
  }
  void TearDown() override {
    if (saved_) {
      ::setenv("WENDRILL_FORCE_METERED", saved_->c_str(), 1);
    } else {
      ::unsetenv("WENDRILL_FORCE_METERED");
    }
  }
  std::optional<std::string> saved_;
};

TEST_F(ForceMetered, PresentEvenEmptyForcesMeteredWithoutProbing) {
  int probes = 0;
  // Answers "not metered", so a true result below can come only from the variable, and the counter
  // proves that the probe was not asked.
  const ProbeRunner counting = [&]() -> std::optional<std::string> {
    ++probes;
    return "default=0\n";
  };
  ::setenv("WENDRILL_FORCE_METERED", "", 1);
  EXPECT_EQ(default_connection_metered(counting), true);
  ::setenv("WENDRILL_FORCE_METERED", "0", 1);
  EXPECT_EQ(default_connection_metered(counting), true);
  EXPECT_EQ(probes, 0);

  ::unsetenv("WENDRILL_FORCE_METERED");
  EXPECT_EQ(default_connection_metered(counting), false);
  EXPECT_EQ(probes, 1);
  // A probe that gives nothing and an answer without a default line both leave the verdict
  // unknown.
  EXPECT_EQ(default_connection_metered([] { return std::optional<std::string>(); }), std::nullopt);
  EXPECT_EQ(default_connection_metered([] { return std::optional<std::string>("10.0.0.1=1\n"); }), std::nullopt);
}

class FakeProbe : public ::testing::Test {
 protected:
  fs::path script(const std::string& body) {
    const fs::path p = dir_ / "fake-wendrill";
    wendrill_test::write_script(p, body);
    return p;
  }
  // Must stay declared before dir_: members are initialised in order of declaration, and dir_
  // takes its path from this one.
  wendrill_test::TempDir temp_{"wendrill-probe"};
  fs::path dir_ = temp_.path();
};

TEST_F(FakeProbe, AnswerIsItsStandardOutputWhateverTheExitCode) {
  // The script ends with code 9 and no output unless its sole argument is --metered-probe, so an
  // answer also proves how it was called. It mixes in an invalid byte, some error output and exit
  // code 4.
  const auto exe = script(
      "[ \"$#\" = 1 ] && [ \"$1\" = --metered-probe ] || exit 9\n"
      "printf '10.0.0.2=1\\n\\377\\n' ; echo noise >&2; printf 'default=1\\n'; exit 4\n");
  const auto answer = run_metered_probe(exe);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(*answer, "10.0.0.2=1\n\xEF\xBF\xBD\ndefault=1\n");  // invalid bytes become U+FFFD
  const ProbeRunner runner = [&] { return run_metered_probe(exe); };
  EXPECT_EQ(probe_metered_adapters(runner), (MeteredTable{{probe_ip("10.0.0.2"), true}}));
  // A program that cannot be started yields no answer, not an exception.
  EXPECT_EQ(run_metered_probe(dir_ / "missing"), std::nullopt);
}

TEST_F(FakeProbe, ASlowProbeGivesNoAnswerAfterSixSecondsAndIsGone) {
  // Orphans come back to this process, so the sleeper's end can be checked exactly.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  const fs::path pids = dir_ / "pids";
  // The script prints a valid line at once, then waits for a sleeper of ten seconds. Both process
  // numbers go to a file so that the test can look for them afterwards.
  const auto exe = script("printf '10.0.0.3=1\\n'\nsleep 10 &\necho \"$$ $!\" > '" + pids.string() + "'\nwait\n");
  const ProbeRunner runner = [&] { return run_metered_probe(exe); };

  const auto t0 = std::chrono::steady_clock::now();
  const MeteredTable table = probe_metered_adapters(runner);
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_TRUE(table.empty()) << "a late answer counts for nothing";
  // The lower bound leaves a little slack under six seconds. The upper one shows that the call did
  // not wait for the ten-second sleeper.
  EXPECT_GE(took, 5900ms);
  EXPECT_LT(took, 7500ms);

  std::ifstream in(pids);
  pid_t shell = 0, sleeper = 0;
  in >> shell >> sleeper;
  ASSERT_GT(sleeper, 0);
  // A child that has ended but was not waited for still has its /proc entry, so a missing entry
  // proves the reaping.
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(shell))) << "the probe child was reaped";
  int st = 0;
  pid_t got = 0;
  // Polls for up to three seconds. With about six already gone, that ends before the sleeper would
  // finish by itself, so success means it was stopped.
  for (int i = 0; i < 300 && got == 0; ++i) {
    got = ::waitpid(sleeper, &st, WNOHANG);
    if (got == 0) std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(got, sleeper) << "the probe's own child was stopped too";
}

}  // namespace
}  // namespace wendrill_core

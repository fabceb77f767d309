/*
 * Starts child processes through the self-start calls, with a small shell script taking the place
 * of the program. Each script is written into a temporary directory and its path is passed as the
 * executable. The child then reports through a file there, through its exit, or through its entry
 * under /proc, which ties these tests to Linux. Children run on their own time, so a test waits
 * for the child's end or polls with a time limit before it checks what was left behind.
 */
#include "platform/self_process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/window_token.h"
#include "support/eventually.h"
#include "support/programs.h"

namespace wendrill {
namespace {

using namespace std::chrono_literals;
using wendrill_test::eventually;
namespace fs = std::filesystem;

class FakeSelf : public ::testing::Test {
 protected:
  // The path is the same on each call, so a second script in one test replaces the first. Let the
  // earlier child end before calling again, since a shell may still be reading its script.
  fs::path script(const std::string& body) {
    const fs::path p = dir_ / "wendrill";
    wendrill_test::write_script(p, body);
    return p;
  }
  // A file that cannot be opened reads as an empty string, so a polling test may call this before
  // the file exists.
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // 'Z' for a zombie, 0 when there is no such process.
  static char state(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) return 0;
    // The process name stands in parentheses and may itself hold spaces or a ')', so the state is
    // found from the last one: in "42 (a) b) Z 1" it is the character two places after the second
    // ')'.
    const auto close = line.rfind(')');
    return close == std::string::npos || close + 2 >= line.size() ? 0 : line[close + 2];
  }
  // Must stay declared before dir_, whose initializer reads the path from it.
  wendrill_test::TempDir temp_{"wendrill-self"};
  fs::path dir_ = temp_.path();
};

TEST_F(FakeSelf, ArgumentsReachTheChildUnchanged) {
  const fs::path out = dir_ / "argv";
  // NUL-separated, written in one go and then renamed, so the test never reads half a file.
  const auto exe = script("for a in \"$@\"; do printf '%s\\0' \"$a\"; done > '" + out.string() + ".t'\nmv '" +
                          out.string() + ".t' '" + out.string() + "'\n");
  // Values that joining and splitting a command line would damage: spaces, both kinds of quotes,
  // an empty argument, a backslash, a tab, multi-byte characters, a repeated option and a value
  // that looks like options.
  const std::vector<std::string> args = {
      "--new",      "https://example.test/a b?q=\"x\"&r='y'",
      "--filename", "my \"file\" (1).bin",
      "--referer",  "",
      "--agent",    "Mozilla/5.0 (X11; Linux x86_64) \\ \t tab",
      "--page",     "\xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80",
      "--filename", "-- --kind",
  };
  auto child = spawn_self(args, exe);
  ASSERT_TRUE(child.has_value());
  // The rename is the script's last command, so once the child has ended the file is in place and
  // complete.
  ASSERT_TRUE(child->wait().has_value());
  const std::string raw = read(out);
  std::vector<std::string> got;
  // Each argument ends in a NUL, so an empty one shows as two NULs in a row and must be kept:
  // "a\0\0b\0" gives "a", "" and "b", and pos then equals the size and ends the loop.
  for (std::size_t pos = 0; pos < raw.size();) {
    const auto nul = raw.find('\0', pos);
    got.push_back(raw.substr(pos, nul - pos));
    pos = nul + 1;
  }
  EXPECT_EQ(got, args);
}

TEST_F(FakeSelf, ChildHasNoInheritedSocket) {
  // Opened without close-on-exec on purpose: the start itself must keep it out.
  const int sock = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  // With exec the shell becomes sleep under the same pid, so the descriptors seen below belong to
  // the process that was started.
  auto child = spawn_self({"--download", "x"}, script("exec sleep 5\n"));
  ASSERT_TRUE(child.has_value());
  const std::string proc = "/proc/" + std::to_string(child->pid());
  ASSERT_TRUE(eventually([&] { return read(proc + "/comm") == "sleep\n"; }, 5s)) << read(proc + "/comm");
  // While it starts, the program briefly holds files it maps (libraries, locale data) as
  // descriptor 3 and up; a leaked descriptor stays, so look until only stdio is left.
  int seen = 0;
  std::vector<std::string> extra;
  eventually(
      [&] {
        // The lambda runs once per look, so both results start afresh and only the last look
        // counts.
        seen = 0;
        extra.clear();
        for (const auto& e : fs::directory_iterator(proc + "/fd")) {
          ++seen;
          // A descriptor can close between the listing and this call; the error code turns that
          // into an empty target instead of an exception.
          std::error_code ec;
          const std::string target = fs::read_symlink(e.path(), ec).string();
          // Searching from position 0 makes this a test for the prefix. It runs on every look, so
          // a socket fails the test even if it is closed later.
          EXPECT_EQ(target.rfind("socket:", 0), std::string::npos) << e.path() << " -> " << target;
          if (std::stoi(e.path().filename().string()) > 2) extra.push_back(e.path().string() + " -> " + target);
        }
        return extra.empty();
      },
      5s);
  for (const auto& e : extra) ADD_FAILURE() << "descriptor leaked into the child: " << e;
  // Without this, a listing with no entries would pass as "nothing leaked".
  EXPECT_GT(seen, 0);
  ::kill(child->pid(), SIGKILL);
  child->wait();
  ::close(sock);
}

TEST_F(FakeSelf, LaunchedChildrenLeaveNoZombie) {
  const fs::path pid_file = dir_ / "pid";
  // launch_self answers only yes or no, so the script writes down its own pid ($$) for the test to
  // follow.
  const auto exe =
      script("echo $$ > '" + pid_file.string() + ".t'\nmv '" + pid_file.string() + ".t' '" + pid_file.string() + "'\n");
  // True as soon as the child exists, whatever it then does.
  EXPECT_TRUE(launch_self({"--download", "42"}, exe));
  pid_t pid = 0;
  eventually(
      [&] {
        // While the file is missing the read fails and leaves pid at 0, so the polling goes on.
        std::ifstream(pid_file) >> pid;
        return pid != 0;
      },
      5s);
  ASSERT_GT(pid, 0);
  // A zombie still has a /proc entry and would read as 'Z', so 0 shows that the child was
  // collected and not merely ended.
  EXPECT_TRUE(eventually([&] { return state(pid) == 0; }, 5s)) << "the ended child was reaped";

  auto tracked = spawn_self({"--download", "x"}, script("sleep 0.2\n"));
  ASSERT_TRUE(tracked.has_value());
  EXPECT_TRUE(wendrill_core::child_alive(*tracked));
  EXPECT_TRUE(eventually([&] { return !wendrill_core::child_alive(*tracked); }, 5s));
  // Looked at once, without polling: when child_alive turns false, the child must already be
  // reaped.
  EXPECT_EQ(state(tracked->pid()), 0);
}

TEST_F(FakeSelf, WatchedChildSaysWhetherItFailed) {
  // Only exit code 0 counts as success; another code and death by a signal both report failure.
  for (const auto& [body, failed] :
       std::vector<std::pair<std::string, bool>>{{"exit 0\n", false}, {"exit 1\n", true}, {"kill -9 $$\n", true}}) {
    // Shared, because a promise cannot be copied and the callback may run after this scope has
    // been left.
    auto ended = std::make_shared<std::promise<bool>>();
    auto result = ended->get_future();
    ASSERT_TRUE(launch_self_watched(
        {"--new", "x"}, [ended](bool f) { ended->set_value(f); }, script(body)));
    ASSERT_EQ(result.wait_for(10s), std::future_status::ready) << body;
    EXPECT_EQ(result.get(), failed) << body;
  }
  // A start that fails is told by the return value alone, and the callback must stay silent.
  EXPECT_FALSE(launch_self_watched(
      {"--new", "x"}, [](bool) { ADD_FAILURE(); }, dir_ / "missing"));
}

TEST_F(FakeSelf, ALinkPasswordReachesTheChildInItsEnvironmentAndIsTakenOut) {
  const fs::path out = dir_ / "env";
  // "$*" writes the arguments beside the variable, so the comparison below would also show a
  // password that had slipped into them.
  const auto exe = script("printf '%s|%s' \"$WENDRILL_LINK_PASSWORD\" \"$*\" > '" + out.string() + ".t'\nmv '" +
                          out.string() + ".t' '" + out.string() + "'\n");
  auto ended = std::make_shared<std::promise<bool>>();
  auto result = ended->get_future();
  ASSERT_TRUE(launch_self_watched({"--new", "http://ann@h.test/f"}, [ended](bool f) { ended->set_value(f); }, exe,
                                  {link_password_entry("s%40 cret")}));
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  // The percent sign arrives as given: the value is not decoded on its way.
  EXPECT_EQ(read(out), "s%40 cret|--new http://ann@h.test/f");
  EXPECT_EQ(std::getenv("WENDRILL_LINK_PASSWORD"), nullptr) << "only the child's environment has it";

  ::setenv("WENDRILL_LINK_PASSWORD", "pw", 1);
  EXPECT_EQ(take_link_password(), "pw");
  EXPECT_EQ(std::getenv("WENDRILL_LINK_PASSWORD"), nullptr) << "nothing this process starts inherits it";
  EXPECT_EQ(take_link_password(), std::nullopt);
}

// Every window child is handed this start's token in its environment (never in its argv),
// and takes it out of its environment again; tokens are compared whole.
TEST_F(FakeSelf, TheWindowTokenReachesTheChildInItsEnvironmentAndIsTakenOut) {
  const std::string& token = own_window_token();
  ASSERT_EQ(token.size(), 64u);
  EXPECT_EQ(token, own_window_token()) << "one token for the whole start";
  EXPECT_NE(make_window_token(), token);
  const fs::path out = dir_ / "env";
  const auto exe = script("printf '%s|%s' \"$WENDRILL_WINDOW_TOKEN\" \"$*\" > '" + out.string() + ".t'\nmv '" +
                          out.string() + ".t' '" + out.string() + "'\n");
  auto ended = std::make_shared<std::promise<bool>>();
  auto result = ended->get_future();
  ASSERT_TRUE(launch_self_watched(
      {"--download", "x"}, [ended](bool f) { ended->set_value(f); }, exe));
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  // The call passed no environment entry; the launch adds the token by itself.
  EXPECT_EQ(read(out), token + "|--download x");
  EXPECT_EQ(std::getenv("WENDRILL_WINDOW_TOKEN"), nullptr) << "only the child's environment has it";

  ::setenv("WENDRILL_WINDOW_TOKEN", "t0k3n", 1);
  EXPECT_EQ(take_window_token(), "t0k3n");
  EXPECT_EQ(std::getenv("WENDRILL_WINDOW_TOKEN"), nullptr);
  EXPECT_EQ(take_window_token(), std::nullopt);

  EXPECT_TRUE(is_window_token(token, token));
  // Changes the last character only, picking 'b' when it is already 'a' so that the two always
  // differ.
  EXPECT_FALSE(is_window_token(token, token.substr(0, 63) + (token.back() == 'a' ? "b" : "a")));
  EXPECT_FALSE(is_window_token(token, token.substr(1)));
  // Equal but empty strings are refused, so a missing token cannot match another missing one.
  EXPECT_FALSE(is_window_token("", ""));
}

TEST_F(FakeSelf, StartFailuresGiveNothing) {
  EXPECT_FALSE(spawn_self({"--new", "x"}, dir_ / "missing").has_value());
  EXPECT_FALSE(spawn_self({"--new", "x"}, std::nullopt).has_value());
  EXPECT_FALSE(launch_self({"--new", "x"}, dir_ / "missing"));
  // The file exists but is created without execute permission, so the start fails at a later point
  // than for a missing path, and the caller must still be told.
  const fs::path not_exec = dir_ / "plain";
  std::ofstream(not_exec) << "x";
  EXPECT_FALSE(launch_self({}, not_exec));
}

}  // namespace
}  // namespace wendrill

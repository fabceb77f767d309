#include "runtime/child_process.h"

#include <algorithm>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/eventually.h"
#include "support/programs.h"
#include "support/temp_dir.h"

namespace wendrill_core {
namespace {

using namespace std::chrono_literals;
using wendrill_test::eventually;
using wendrill_test::read_file;
namespace fs = std::filesystem;

// A private folder with executable scripts in it.
class ScriptDir {
 public:
  const fs::path& path() const { return dir_.path(); }
  fs::path script(const std::string& name, const std::string& body) const {
    const fs::path p = dir_ / name;
    wendrill_test::write_script(p, body);
    return p;
  }

 private:
  wendrill_test::TempDir dir_{"wendrill-child"};
};

// Waits until `p` holds a line ending in "\n" (the writer finished), up to 5 s.
std::string wait_for_file(const fs::path& p) {
  std::string text;
  eventually(
      [&] {
        text = read_file(p);
        return !text.empty() && text.back() == '\n';
      },
      5s);
  return text;
}

// 'Z' for a zombie, 0 when there is no such process.
char process_state(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return 0;
  const auto close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() ? 0 : line[close + 2];
}

TEST(RunProgram, CapturesBothOutputsAndTheExitCode) {
  auto r = run_program("/bin/sh", {"-c", "printf 'out\\n'; printf 'err' >&2; exit 3"});
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->out, "out\n");
  EXPECT_EQ(r->err, "err");
  EXPECT_TRUE(r->exited());
  EXPECT_EQ(r->exit_code(), 3);
}

TEST(RunProgram, LargeOutputOnBothPipesDoesNotStall) {
  // Each stream well past a pipe buffer, so a reader of one pipe at a time would deadlock.
  RunOptions opts;
  opts.timeout = 20s;
  auto r = run_program("/bin/sh", {"-c", "head -c 1000000 /dev/zero; head -c 1000000 /dev/zero >&2"}, opts);
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->out.size(), 1000000u);
  EXPECT_EQ(r->err.size(), 1000000u);

  opts.max_capture = 1000;
  auto capped = run_program("/bin/sh", {"-c", "head -c 300000 /dev/zero"}, opts);
  ASSERT_TRUE(capped.ok());
  EXPECT_EQ(capped->out.size(), 1000u);
}

TEST(RunProgram, StdinIsTheNullDeviceAndASignalIsReported) {
  auto r = run_program("/bin/sh", {"-c", "cat; kill -9 $$"});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->out, "");
  EXPECT_FALSE(r->exited());
  EXPECT_EQ(r->exit_code(), -1);
}

TEST(RunProgram, MissingProgramIsAStartFailure) {
  auto r = run_program("/nonexistent/wendrill-no-such-program", {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, RunFailure::Kind::Start);
  EXPECT_FALSE(r.error().message.empty());
}

TEST(RunProgram, TimeoutStopsTheWholeGroupAndLeavesNothingBehind) {
  // Orphans come back to this process, so the grandchild's end can be checked exactly.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  ScriptDir dir;
  const fs::path pids = dir.path() / "pids";
  // The shell ignores TERM, so only the KILL after the grace time ends it.
  const auto script = dir.script(
      "stubborn", "trap '' TERM\nsleep 30 &\necho \"$$ $!\" > '" + pids.string() + "'\necho started\nwait\n");
  RunOptions opts;
  opts.timeout = 1500ms;
  opts.kill_grace = 300ms;
  const auto t0 = std::chrono::steady_clock::now();
  auto r = run_program(script, {}, opts);
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, RunFailure::Kind::Timeout);
  EXPECT_EQ(r.error().out, "started\n");
  EXPECT_GE(took, 1400ms);
  // Far below the 30 s the shell would wait for its sleeper if the kill never came.
  EXPECT_LT(took, 15s);

  pid_t shell = 0, sleeper = 0;
  std::istringstream(wait_for_file(pids)) >> shell >> sleeper;
  ASSERT_GT(shell, 0);
  ASSERT_GT(sleeper, 0);
  EXPECT_EQ(process_state(shell), 0) << "the leader was reaped";
  int st = 0;
  pid_t got = 0;
  eventually([&] { return (got = ::waitpid(sleeper, &st, WNOHANG)) != 0; }, 3s);
  ASSERT_EQ(got, sleeper);
  EXPECT_TRUE(WIFSIGNALED(st));
  EXPECT_EQ(WTERMSIG(st), SIGKILL);
}

TEST(RunProgram, CancelStopsTheChild) {
  std::atomic<bool> stop{false};
  RunOptions opts;
  opts.timeout = 20s;
  opts.cancelled = [&] { return stop.load(); };
  std::thread t([&] {
    std::this_thread::sleep_for(200ms);
    stop = true;
  });
  const auto t0 = std::chrono::steady_clock::now();
  auto r = run_program("/bin/sleep", {"20"}, opts);
  t.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, RunFailure::Kind::Cancelled);
  // Well inside the child's 20 s.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
}

// Passed descriptors arrive as 3, 4, … in order, whatever numbers they had here, and
// nothing else of this process does.
TEST(RunProgram, PassedDescriptorsArriveInOrderAndNoOthers) {
  ScriptDir t;
  fs::create_directories(t.path() / "out");
  ASSERT_TRUE(std::ofstream(t.path() / "in.txt") << "from the input\n");
  ASSERT_TRUE(std::ofstream(t.path() / "stray.txt") << "x");
  const int dir = ::open((t.path() / "out").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const int in = ::open((t.path() / "in.txt").c_str(), O_RDONLY | O_CLOEXEC);
  const int stray = ::open((t.path() / "stray.txt").c_str(), O_RDONLY);  // without close-on-exec
  ASSERT_GE(dir, 0);
  ASSERT_GE(in, 0);
  ASSERT_GE(stray, 0);
  RunOptions opts;
  opts.passed_fds = {in, dir};
  auto r = run_program("/bin/sh",
                       {"-c",
                        "cat /proc/self/fd/3 > /proc/self/fd/4/copy.txt; readlink /proc/self/fd/3 /proc/self/fd/4; "
                        "ls -l /proc/self/fd"},
                       opts);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(read_file(t.path() / "out" / "copy.txt"), "from the input\n");
  EXPECT_EQ(r->out.rfind((t.path() / "in.txt").string() + "\n" + (t.path() / "out").string() + "\n", 0), 0u) << r->out;
  EXPECT_EQ(r->out.find("stray.txt"), std::string::npos) << r->out;
  ::close(dir);
  ::close(in);
  ::close(stray);
}

TEST(SpawnProgram, ArgumentsArriveUnchanged) {
  ScriptDir dir;
  const fs::path out = dir.path() / "argv";
  // One argument per line, as hex, so any byte survives the trip.
  const auto script =
      dir.script("dump", "for a in \"$@\"; do printf '%s' \"$a\" | od -An -tx1 -v | tr -d ' \\n'; echo; done > '" +
                             out.string() + ".tmp'\nmv '" + out.string() + ".tmp' '" + out.string() + "'\n");
  const std::vector<std::string> args = {"--new",
                                         "https://h/a b?x=\"1\"",
                                         "",
                                         "--filename",
                                         "na\"me 'q' \\ x.bin",
                                         "\xC3\xA9t\xC3\xA9 \xE2\x82\xAC",
                                         "  lead",
                                         "*",
                                         "$HOME",
                                         "--agent"};
  auto child = spawn_program(script, args);
  ASSERT_TRUE(child.ok()) << child.error();
  const auto st = child->wait();
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 0);

  std::istringstream lines(read_file(out));
  std::vector<std::string> got;
  for (std::string hex; std::getline(lines, hex);) {
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
      bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    got.push_back(bytes);
  }
  EXPECT_EQ(got, args);
}

TEST(SpawnProgram, ChildInheritsNoDescriptorBeyondStdio) {
  // Deliberately without close-on-exec: the spawn itself must keep these out.
  const int sock = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);

  auto child = spawn_program("/bin/sleep", {"5"});
  ASSERT_TRUE(child.ok());
  const fs::path fd_dir = "/proc/" + std::to_string(child->pid()) + "/fd";
  // Wait until the exec has happened (the command name is then "sleep").
  EXPECT_TRUE(
      eventually([&] { return read_file("/proc/" + std::to_string(child->pid()) + "/comm") == "sleep\n"; }, 5s));
  // The dynamic loader briefly holds the libraries it maps as descriptor 3 and up, so a
  // leak is a descriptor beyond stdio that stays: look until only stdio is left.
  std::vector<int> open_fds;
  eventually(
      [&] {
        open_fds.clear();
        for (const auto& e : fs::directory_iterator(fd_dir)) {
          open_fds.push_back(std::stoi(e.path().filename().string()));
          std::error_code ec;
          EXPECT_EQ(fs::read_symlink(e.path(), ec).string().rfind("socket:", 0), std::string::npos) << e.path();
        }
        return std::all_of(open_fds.begin(), open_fds.end(), [](int fd) { return fd <= 2; });
      },
      5s);
  for (int fd : open_fds) EXPECT_LE(fd, 2) << "descriptor " << fd << " leaked into the child";
  ::kill(child->pid(), SIGKILL);
  child->wait();
  ::close(sock);
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(ChildProcess, AliveEndsAndDroppedChildrenAreReaped) {
  auto running = spawn_program("/bin/sleep", {"0.3"});
  ASSERT_TRUE(running.ok());
  ChildProcess child = std::move(*running);
  EXPECT_TRUE(child_alive(child));
  EXPECT_TRUE(eventually([&] { return !child_alive(child); }, 5s));
  ASSERT_TRUE(child.status().has_value());
  EXPECT_EQ(process_state(child.pid()), 0) << "no zombie after it was seen to end";

  // Dropped while still running: the background waiter reaps it when it ends.
  pid_t dropped = 0;
  {
    auto c = spawn_program("/bin/sleep", {"0.2"});
    ASSERT_TRUE(c.ok());
    dropped = c->pid();
  }
  pid_t detached = 0;
  {
    auto c = spawn_program("/bin/sh", {"-c", "exit 0"});
    ASSERT_TRUE(c.ok());
    detached = c->pid();
    c->detach();
  }
  eventually([&] { return process_state(dropped) == 0 && process_state(detached) == 0; }, 5s);
  EXPECT_EQ(process_state(dropped), 0);
  EXPECT_EQ(process_state(detached), 0);
}

TEST(SelfExecutable, IsThisProgram) {
  const auto self = self_executable();
  ASSERT_TRUE(self.has_value());
  EXPECT_TRUE(fs::equivalent(*self, fs::read_symlink("/proc/self/exe")));
}

}  // namespace
}  // namespace wendrill_core

// The harness's process runner: every child asks loopback for updates, deadlines hold and
// nothing a test started outlives it.
#include "support/process_run.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "support/temp_dir.h"
#include "support/eventually.h"

namespace wendrill_test {
namespace {

using namespace std::chrono_literals;

std::string update_line(const std::string& env_output) {
  const std::string key = "WENDRILL_UPDATE_URL=";
  const auto at = env_output.rfind("\n" + key) != std::string::npos ? env_output.rfind("\n" + key) + 1
                  : env_output.rfind(key, 0) == 0                   ? 0
                                                                    : std::string::npos;
  if (at == std::string::npos) return {};
  return env_output.substr(at + key.size(), env_output.find('\n', at) - at - key.size());
}

// Whether the process is gone (or only a zombie waiting for its new parent) within the limit.
bool gone_within(pid_t pid, std::chrono::milliseconds limit) {
  return eventually(
      [pid] {
        const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
        const auto close = stat.rfind(')');
        return stat.empty() || (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z');
      },
      limit);
}

TEST(ProcessRunner, EveryChildAsksLoopbackForUpdates) {
  // Whatever the test's own environment says, a child gets a loopback address.
  for (const char* outer : {static_cast<const char*>(nullptr), "https://updates.example.com/latest"}) {
    if (outer == nullptr) {
      ::unsetenv("WENDRILL_UPDATE_URL");
    } else {
      ::setenv("WENDRILL_UPDATE_URL", outer, 1);
    }
    const auto r = run_process({"env"}, 20s);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(update_line(r.out), kLoopbackUpdateUrl) << (outer ? outer : "unset");

    TempDir dir;
    ProcessOptions to_file;
    to_file.output_file = dir / "env.txt";
    auto started = start_process({"env"}, to_file);
    ASSERT_TRUE(started.started()) << started.error();
    EXPECT_EQ(started.wait_for_exit(20s), 0);
    EXPECT_EQ(update_line(read_file(dir / "env.txt")), kLoopbackUpdateUrl);
  }
  // A test's own loopback server stays, and other variables go as asked.
  ProcessOptions own;
  own.env = {{"WENDRILL_UPDATE_URL", "http://127.0.0.1:4567/latest"}, {"HOME", std::nullopt}, {"A_B", "c d"}};
  const auto r = run_process({"env"}, own);
  EXPECT_EQ(update_line(r.out), "http://127.0.0.1:4567/latest");
  EXPECT_EQ(r.out.find("\nHOME="), std::string::npos);
  EXPECT_NE(r.out.find("A_B=c d\n"), std::string::npos);
}

TEST(ProcessRunner, APublicUpdateAddressFailsTheTest) {
  ProcessOptions o;
  o.env["WENDRILL_UPDATE_URL"] = "https://updates.example.com/latest";
  ProcessResult r;
  EXPECT_NONFATAL_FAILURE(r = run_process({"env"}, o), "not a loopback address");
  EXPECT_EQ(update_line(r.out), kLoopbackUpdateUrl);
}

TEST(ProcessRunner, LoopbackAddresses) {
  struct Case {
    const char* url;
    bool loopback;
  };
  const Case cases[] = {
      {"http://127.0.0.1:9/x", true},
      {"http://127.200.3.4/x", true},
      {"https://localhost/x", true},
      {"http://[::1]:80/x", true},
      {"http://user@127.0.0.1/x", true},
      {"http://128.0.0.1/x", false},
      {"http://127.0.0.1.example.com/", false},
      {"http://example.com/?h=127.0.0.1", false},
      {"http://10.0.0.1/x", false},
      {"127.0.0.1", false},
      {"http://evil@example.com@127.0.0.1/", true},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_loopback_url(c.url), c.loopback) << c.url;
}

TEST(ProcessRunner, DeadlinesEndTheChildAndWhatItStarted) {
  TempDir dir;
  const auto pid_file = dir / "pid";
  const auto started = std::chrono::steady_clock::now();
  const auto r = run_process({"/bin/sh", "-c", "sleep 60 & echo $! > '" + pid_file.string() + "'; wait"}, 5s);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.exit_code, -1);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  const pid_t grandchild = std::atoi(read_file(pid_file).c_str());
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(gone_within(grandchild, 20s));

  // A started child goes with its handle, with what it started.
  const auto pid_file2 = dir / "pid2";
  pid_t child = -1;
  {
    auto p = start_process({"/bin/sh", "-c", "trap '' TERM; sleep 60 & echo $! > '" + pid_file2.string() + "'; wait"});
    ASSERT_TRUE(p.started());
    child = p.pid();
    EXPECT_TRUE(eventually([&] { return !read_file(pid_file2).empty(); }, 20s));
    EXPECT_FALSE(p.wait_for_exit(10ms).has_value());
    EXPECT_TRUE(p.alive());
  }
  const pid_t grandchild2 = std::atoi(read_file(pid_file2).c_str());
  ASSERT_GT(grandchild2, 0);
  EXPECT_TRUE(gone_within(child, 20s));
  EXPECT_TRUE(gone_within(grandchild2, 20s));
}

TEST(ProcessRunner, InputOutputAndExitCode) {
  const auto r = run_process({"/bin/sh", "-c", "cat; echo err >&2; exit 7"}, 20s, std::string(300000, 'x'));
  EXPECT_EQ(r.exit_code, 7);
  EXPECT_EQ(r.out, std::string(300000, 'x'));
  EXPECT_EQ(r.err, "err\n");
  EXPECT_EQ(run_process({"/nonexistent/program"}, 5s).exit_code, -1);
}

}  // namespace
}  // namespace wendrill_test

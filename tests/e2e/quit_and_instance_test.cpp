// The real program's end and its one instance per data folder: a quit signal saves every
// job and ends with code 0; a second start brings the running one forward and ends; the
// lock of a killed process never blocks the next start.
#include <signal.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>

#include "records/download_job.h"
#include "store/store.h"
#include "support/byte_pattern.h"
#include "support/nginx_fixture.h"
#include "support/raw_http.h"
#include "support/temp_dir.h"
#include "support/xvfb.h"
#include "support/wendrill_process.h"

namespace wendrill {
namespace {
namespace fs = std::filesystem;
namespace wc = wendrill_core;
using namespace std::chrono_literals;
using nlohmann::json;
using wendrill_test::WendrillProcess;

constexpr auto kStart = 30s;
// A quit is answered once the window has opened, and opening it (the GL context, the
// fonts, the pictures) is what a loaded machine slows most: a quit sent soon after the
// start may wait many seconds for it. The saves and the store's close take milliseconds.
constexpr auto kEnd = 60s;

class RealProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!x.ok()) GTEST_SKIP() << "no Xvfb: " << x.error();
    WENDRILL_REQUIRE_NGINX();
    fs::create_directories(home / "www");
    ASSERT_TRUE(wendrill_test::write_file(home / "www/small.bin", wendrill_test::pattern_bytes(0, 32 * 1024)));
    // At 64 KiB/s a range, this one runs for a minute: it is mid-way when the program ends.
    ASSERT_TRUE(wendrill_test::write_pattern_file(home / "www/big.bin", 32 << 20));
    std::string error;
    nginx = wendrill_test::NginxServer::start({.root = home / "www"}, &error);
    ASSERT_TRUE(nginx) << error;
  }

  wendrill_test::WendrillOptions options() { return {.home = home.path(), .display = x.display()}; }

  wendrill_test::Xvfb x;
  wendrill_test::TempDir home;
  std::unique_ptr<wendrill_test::NginxServer> nginx;
};

TEST_F(RealProgram, QuitSignalsSaveEveryJobAndEndWithCodeZero) {
  for (int signo : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE("signal " + std::to_string(signo));
    fs::remove_all(home / "data");
    fs::remove_all(home / "dl");
    WendrillProcess p(options());
    ASSERT_TRUE(p.window_serving(kStart)) << p.out() << p.err();

    const std::string done = p.add(nginx->url("/small.bin"));
    const std::string running = p.add(nginx->url("/slow/big.bin"));
    const std::string held = p.add(nginx->url("/slow/big.bin"));
    ASSERT_EQ(p.request("POST", "/api/downloads/" + held + "/pause").status, 200);
    const json small = p.wait_for_job(
        done, [](const json& j) { return j["status"] == "completed"; }, 20s);
    ASSERT_EQ(small.value("status", ""), "completed") << small.dump();
    const json going = p.wait_for_job(
        running, [](const json& j) { return j["downloaded_bytes"].get<std::uint64_t>() > 64 * 1024; }, 20s);
    const std::uint64_t seen = going.value("downloaded_bytes", std::uint64_t{0});
    ASSERT_GT(seen, 64u * 1024) << going.dump();

    p.signal(signo);
    auto code = p.wait_exit(kEnd);
    ASSERT_TRUE(code.has_value()) << "still running after the signal";
    EXPECT_EQ(*code, 0) << p.err();
    EXPECT_NE(p.out().find("quit requested"), std::string::npos) << p.out();

    auto store = open_store(p.data_dir() / "wendrill.db");
    ASSERT_TRUE(store.ok());
    auto jobs = load_jobs(*store);
    ASSERT_TRUE(jobs.ok());
    ASSERT_EQ(jobs->size(), 3u);
    for (const auto& j : *jobs) {
      const std::string id = j.id.to_string();
      if (id == done) {
        EXPECT_EQ(j.status, wc::JobStatus::Completed);
      } else if (id == running) {
        // Saved as it ended, so no earlier than what the API showed before the signal.
        EXPECT_EQ(j.status, wc::JobStatus::Paused);
        EXPECT_GE(j.downloaded_bytes, seen);
      } else {
        EXPECT_EQ(id, held);
        EXPECT_EQ(j.status, wc::JobStatus::Paused);
      }
    }
  }
}

TEST_F(RealProgram, OneMainProcessPerDataFolder) {
  auto first = std::make_unique<WendrillProcess>(options());
  ASSERT_TRUE(first->window_serving(kStart)) << first->out() << first->err();

  // The second start asks the first to show its window and ends; the first runs on. Its
  // own port is another: the address comes from the lock file.
  {
    WendrillProcess second(options());
    auto code = second.wait_exit(kEnd);
    ASSERT_TRUE(code.has_value()) << second.out();
    EXPECT_EQ(*code, 0) << second.out() << second.err();
    EXPECT_NE(second.out().find("Wendrill is already running"), std::string::npos) << second.out();
    EXPECT_EQ(second.out().find("starting native Windows UI"), std::string::npos) << second.out();
  }
  EXPECT_FALSE(first->wait_exit(0ms).has_value()) << "the first process ended";
  EXPECT_EQ(first->request("GET", "/api/health").status, 200);

  // A holder killed outright leaves its file and its address behind, never its lock.
  ASSERT_TRUE(first->kill(10s));
  ASSERT_TRUE(fs::exists(first->data_dir() / "wendrill.lock"));
  first.reset();
  WendrillProcess third(options());
  ASSERT_TRUE(third.window_serving(kStart)) << third.out() << third.err();
  third.signal(SIGTERM);
  auto code = third.wait_exit(kEnd);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0);
}

// With the API on a port the system picks, the lock file names the port it gave, not
// ":0": a second start reaches the running process there and ends.
TEST_F(RealProgram, ASecondStartFindsAnApiOnAPortTheSystemGave) {
  wendrill_test::WendrillOptions any_port = options();
  any_port.env["WENDRILL_BIND"] = "127.0.0.1:0";
  WendrillProcess first(any_port);
  const fs::path lock = first.data_dir() / "wendrill.lock";
  std::string line;
  ASSERT_TRUE(wendrill_test::eventually(
      [&] {
        line = fs::exists(lock) ? wendrill_test::read_file(lock) : std::string();
        return line.starts_with("127.0.0.1:") && line != "127.0.0.1:0\n";
      },
      kStart))
      << line << first.out() << first.err();
  ASSERT_EQ(line.back(), '\n');
  const int port = std::stoi(line.substr(std::string("127.0.0.1:").size()));
  ASSERT_GT(port, 0);
  const std::string health =
      "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n";
  EXPECT_EQ(wendrill_test::raw_request(static_cast<std::uint16_t>(port), health).status, 200);

  WendrillProcess second(any_port);
  auto code = second.wait_exit(20s);
  ASSERT_TRUE(code.has_value()) << second.out();
  EXPECT_EQ(*code, 0) << second.out() << second.err();
  EXPECT_NE(second.out().find("Wendrill is already running"), std::string::npos) << second.out();
  EXPECT_FALSE(first.wait_exit(0ms).has_value()) << "the first process ended";
  EXPECT_EQ(wendrill_test::read_file(lock), line) << "the second start left the file as it was";
}

}  // namespace
}  // namespace wendrill

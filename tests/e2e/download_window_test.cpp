// The download windows of the real program under a private X server: the
// main process with a temporary data folder and its API on a free port, a
// local nginx for the files, windows found and clicked with xdotool.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "dialog/api_client.h"
#include "http/link_password.h"
#include "support/http_test_server.h"
#include "support/eventually.h"
#include "support/nginx_fixture.h"
#include "support/process_run.h"
#include "support/temp_dir.h"
#include "support/xvfb.h"
#include "support/wendrill_process.h"
#include "support/x_screen.h"

namespace wendrill {
namespace {

using wendrill_test::eventually;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Geometry {
  int x = 0, y = 0, w = 0, h = 0;
};

// The centre, in screen coordinates, of the first band of the window's pixels
// holding a run of at least `run` pixels of the colour (a filled button).
std::optional<std::pair<int, int>> find_band(const std::string& display, const Geometry& g, std::uint32_t rgb,
                                             int run) {
  const auto screen = wendrill_test::read_screen(display, g.x, g.y, g.w, g.h);
  if (!screen) return std::nullopt;
  int top = -1, bottom = -1, left = 0, right = 0;
  for (int y = 0; y < g.h && (top < 0 || bottom < 0); ++y) {
    int len = 0, best = 0, best_end = 0;
    for (int x = 0; x < g.w; ++x) {
      len = screen->at(x, y) == rgb ? len + 1 : 0;
      if (len > best) best = len, best_end = x;
    }
    if (best >= run && top < 0) top = y, left = best_end - best + 1, right = best_end;
    if (best < run && top >= 0) bottom = y;
  }
  if (top < 0) return std::nullopt;
  return std::pair<int, int>{g.x + (left + right) / 2, g.y + (top + (bottom < 0 ? g.h : bottom)) / 2};
}

// The /proc folders of the children of `parent`.
std::vector<fs::path> children_of(pid_t parent) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string pid = e.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(e.path() / "stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string state;
    long ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent) out.push_back(e.path());
  }
  return out;
}

// The names process lists show for the children of `parent`: comm (top, ps -e) and argv[0].
std::vector<std::pair<std::string, std::string>> child_names(pid_t parent) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const fs::path& child : children_of(parent)) {
    std::string comm, arg0;
    std::getline(std::ifstream(child / "comm"), comm);
    std::getline(std::ifstream(child / "cmdline"), arg0, '\0');
    out.emplace_back(comm, arg0);
  }
  return out;
}

class DownloadWindowProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists("/usr/bin/xdotool")) GTEST_SKIP() << "xdotool is not installed";
    WENDRILL_REQUIRE_NGINX();
    ASSERT_TRUE(xvfb_.ok()) << xvfb_.error();
    fs::create_directories(dir_ / "www");
    std::string pattern(256 * 1024, '\0');
    for (std::size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<char>(i * 7 % 251);
    ASSERT_TRUE(wendrill_test::write_file(dir_ / "www" / "small.bin", pattern));
    std::string big;
    for (int i = 0; i < 64; ++i) big += pattern;  // 16 MiB: minutes through /slow/
    ASSERT_TRUE(wendrill_test::write_file(dir_ / "www" / "big.bin", big));
    std::string error;
    nginx_ = wendrill_test::NginxServer::start({.root = dir_ / "www", .limit_rate_bps = 64 * 1024}, &error);
    ASSERT_TRUE(nginx_) << error;

    proc_.emplace(wendrill_test::WendrillOptions{.home = dir_.path(), .display = xvfb_.display()});
    ASSERT_TRUE(proc_->started());
    api_ = "http://127.0.0.1:" + std::to_string(proc_->port());
    ASSERT_TRUE(eventually([&] { return client_.get(api_ + "/api/health").ok(); }, 90s))
        << proc_->out() << proc_->err();
    // The API answers before the main window maps; a main window mapped after a download
    // window would cover it, and the tests read the download window's pixels off the screen.
    ASSERT_TRUE(eventually(
        [&] {
          return !run({"/usr/bin/xdotool", "search", "--onlyvisible", "--name", "^Wendrill$"}).empty();
        },
        90s));
  }

  // A tool against the test's X server; its output when it exits with 0.
  std::string run(const std::vector<std::string>& argv) {
    auto r = wendrill_test::run_process(argv, {.timeout = 10s, .env = {{"DISPLAY", xvfb_.display()}}});
    return r.exit_code == 0 ? r.out : std::string();
  }

  // Windows whose name matches the pattern, as xdotool ids.
  std::vector<std::string> windows_named(const std::string& pattern) {
    std::vector<std::string> ids;
    std::istringstream lines(run({"/usr/bin/xdotool", "search", "--name", pattern}));
    for (std::string id; std::getline(lines, id);) {
      if (!id.empty()) ids.push_back(id);
    }
    return ids;
  }

  std::optional<Geometry> geometry(const std::string& window) {
    std::istringstream lines(run({"/usr/bin/xdotool", "getwindowgeometry", "--shell", window}));
    Geometry g;
    int seen = 0;
    for (std::string line; std::getline(lines, line);) {
      const auto eq = line.find('=');
      if (eq == std::string::npos) continue;
      const std::string key = line.substr(0, eq);
      const int v = std::atoi(line.c_str() + eq + 1);
      if (key == "X") g.x = v, ++seen;
      if (key == "Y") g.y = v, ++seen;
      if (key == "WIDTH") g.w = v, ++seen;
      if (key == "HEIGHT") g.h = v, ++seen;
    }
    if (seen != 4) return std::nullopt;
    return g;
  }

  bool remove_job(const std::string& id) {
    auto r = wendrill_test::run_process(
        {"/usr/bin/curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-X", "DELETE", api_ + "/api/downloads/" + id},
        10s);
    return r.out == "200";
  }

  // Only the main window "Wendrill" is left.
  bool only_main_window() {
    const auto all = windows_named("Wendrill");
    const auto main = windows_named("^Wendrill$");
    return all.size() == main.size();
  }

  nlohmann::json get_json(const std::string& path) {
    auto r = client_.get(api_ + path);
    if (!r || !r->success()) return nullptr;
    return nlohmann::json::parse(r->body, nullptr, false);
  }

  // Captures `url` (with `more` keys in the capture), which opens a New download window;
  // clicks its Start; gives the window and the completed job's id ("" when none came).
  std::pair<std::string, std::string> capture_and_start(const std::string& url, nlohmann::json more = {}) {
    nlohmann::json body{{"url", url}, {"filename", "small.bin"}};
    if (more.is_object()) body.update(more);
    auto captured = client_.post_json(api_ + "/api/capture", body.dump());
    EXPECT_TRUE(captured && captured->success());
    if (captured) {
      EXPECT_EQ(captured->body, R"({"ok":true,"pending":true})");
    }
    std::vector<std::string> found;
    if (!eventually([&] { return !(found = windows_named("^New download - Wendrill$")).empty(); }, 90s)) return {};
    // The orange "Start download" button, once the window has drawn it.
    std::optional<std::pair<int, int>> start;
    if (!eventually(
            [&] {
              run({"/usr/bin/xdotool", "windowraise", found[0]});
              auto g = geometry(found[0]);
              return g && (start = find_band(xvfb_.display(), *g, 0xFF9600, 60));
            },
            60s))
      return {found[0], ""};
    run({"/usr/bin/xdotool", "mousemove", "--sync", std::to_string(start->first), std::to_string(start->second)});
    run({"/usr/bin/xdotool", "click", "1"});
    std::string id;
    eventually(
        [&] {
          const auto jobs = get_json("/api/downloads");
          if (!jobs.is_array()) return false;
          // Jobs keep their links without a password.
          const std::string shown = wendrill_core::split_link_password(url).shown;
          for (const auto& j : jobs) {
            if (j["url"] == shown && j["status"] == "completed") id = j["id"];
          }
          return !id.empty();
        },
        90s);
    return {found[0], id};
  }

  wendrill_test::Xvfb xvfb_;
  wendrill_test::TempDir dir_;
  std::unique_ptr<wendrill_test::NginxServer> nginx_;
  std::string api_;
  ApiClient client_{3s};
  std::optional<wendrill_test::WendrillProcess> proc_;
};

TEST_F(DownloadWindowProcess, CaptureAsksInANewDownloadWindowThatStartsAndFollowsTheJob) {
  const std::string url = nginx_->url("/small.bin");
  auto captured =
      client_.post_json(api_ + "/api/capture", nlohmann::json{{"url", url}, {"filename", "small.bin"}}.dump());
  ASSERT_TRUE(captured && captured->success());
  EXPECT_EQ(captured->body, R"({"ok":true,"pending":true})");

  std::vector<std::string> found;
  ASSERT_TRUE(eventually([&] { return !(found = windows_named("^New download - Wendrill$")).empty(); }, 90s));
  EXPECT_FALSE(run({"/usr/bin/xdotool", "search", "--classname", "^Wendrill\\.Download$"}).empty());
  // The orange "Start download" button, once the window has drawn it.
  std::optional<std::pair<int, int>> start;
  ASSERT_TRUE(eventually(
      [&] {
        run({"/usr/bin/xdotool", "windowraise", found[0]});
        auto g = geometry(found[0]);
        return g && (start = find_band(xvfb_.display(), *g, 0xFF9600, 60));
      },
      60s));
  run({"/usr/bin/xdotool", "mousemove", "--sync", std::to_string(start->first), std::to_string(start->second)});
  run({"/usr/bin/xdotool", "click", "1"});

  std::string id;
  ASSERT_TRUE(eventually(
      [&] {
        const auto jobs = get_json("/api/downloads");
        if (!jobs.is_array()) return false;
        for (const auto& j : jobs) {
          if (j["url"] == url && j["status"] == "completed") id = j["id"];
        }
        return !id.empty();
      },
      90s));
  // The same window now follows the job under its name.
  EXPECT_TRUE(eventually([&] { return !windows_named("^small\\.bin - Wendrill$").empty(); }, 30s));
  EXPECT_TRUE(windows_named("^New download - Wendrill$").empty());
  // Removed in the main process: the window says so and closes itself.
  ASSERT_TRUE(remove_job(id));
  EXPECT_TRUE(eventually([&] { return only_main_window(); }, 60s));
}

// A capture whose kind is no kind word ("HLS" in capitals): the window it opens starts
// the download as the link decides, instead of a Start that can only be refused.
TEST_F(DownloadWindowProcess, ACaptureWithKindInCapitalsStarts) {
  const auto [window, id] = capture_and_start(nginx_->url("/small.bin"), {{"kind", "HLS"}});
  ASSERT_FALSE(window.empty());
  // The window's process is named as the program, not after the link it was started by.
  const auto names = child_names(proc_->pid());
  ASSERT_FALSE(names.empty());
  for (const auto& [comm, arg0] : names) {
    EXPECT_EQ(comm, "wendrill");
    EXPECT_EQ(fs::path(arg0).filename(), "wendrill") << arg0;
  }
  ASSERT_FALSE(id.empty()) << "no job completed";
  EXPECT_EQ(get_json("/api/downloads/" + id)["kind"], "file");
  ASSERT_TRUE(remove_job(id));
  EXPECT_TRUE(eventually([&] { return only_main_window(); }, 60s));
}

// Any user of the machine can read a process's arguments: a captured link's password
// reaches the window apart from them, and the download still gets it.
TEST_F(DownloadWindowProcess, ACapturedLinksPasswordStaysOutOfTheWindowsArguments) {
  wendrill_test::HttpTestServer server;
  server.on("/small.bin", [](const wendrill_test::RecordedRequest& r) {
    if (r.header("Authorization") != "Basic YW5uOnMzY3IzdA==") {  // ann:s3cr3t
      return wendrill_test::Reply{.status = 401, .headers = {{"WWW-Authenticate", "Basic realm=\"files\""}}};
    }
    return wendrill_test::pattern_reply(wendrill_test::PatternOptions{.size = 64 * 1024}, r);
  });
  std::string url = server.url("/small.bin");
  url.insert(url.find("//") + 2, "ann:s3cr3t@");
  std::vector<std::string> argvs;
  const auto [window, id] = capture_and_start(url);
  for (const fs::path& child : children_of(proc_->pid())) {
    std::stringstream cmdline;
    cmdline << std::ifstream(child / "cmdline").rdbuf();
    argvs.push_back(cmdline.str());
  }
  ASSERT_FALSE(window.empty());
  ASSERT_FALSE(id.empty()) << "no job completed";
  ASSERT_FALSE(argvs.empty()) << "the window was not found among the program's children";
  for (const auto& argv : argvs) {
    EXPECT_EQ(argv.find("s3cr3t"), std::string::npos) << argv;
  }
  EXPECT_TRUE(std::any_of(argvs.begin(), argvs.end(),
                          [](const std::string& a) { return a.find("ann@127.0.0.1") != std::string::npos; }));
  ASSERT_TRUE(remove_job(id));
  EXPECT_TRUE(eventually([&] { return only_main_window(); }, 60s));
}

TEST_F(DownloadWindowProcess, DownloadWindowShowsARunningJobAndClosesWhenItIsRemoved) {
  auto created =
      client_.post_json(api_ + "/api/downloads", nlohmann::json{{"url", nginx_->url("/slow/big.bin")}}.dump());
  ASSERT_TRUE(created && created->success());
  const std::string id = nlohmann::json::parse(created->body)["id"];

  auto child = proc_->start_another({"--download", id});
  ASSERT_TRUE(child.started()) << child.error();
  EXPECT_TRUE(eventually([&] { return !windows_named("^big\\.bin - Wendrill$").empty(); }, 90s));

  ASSERT_TRUE(remove_job(id));
  // "Download removed" for 2.5 s, then the process ends by itself with 0.
  const auto code = child.wait_for_exit(60s);
  ASSERT_TRUE(code) << "the window stayed open after the job was removed";
  EXPECT_EQ(*code, 0);
}

}  // namespace
}  // namespace wendrill

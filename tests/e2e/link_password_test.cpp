// A link that carries a user name and password: the requests send them, and nothing the
// program keeps or shows holds the password (the store file, the API's answers, the log,
// the files beside the download). Without a keyring the password lives in memory only,
// so after a kill and a restart the server's 401 asks for a fresh link.
#include <signal.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <string>

#include "support/byte_pattern.h"
#include "support/eventually.h"
#include "support/http_test_server.h"
#include "support/temp_dir.h"
#include "support/wendrill_process.h"
#include "support/xvfb.h"

namespace wendrill {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace wendrill_test;
using nlohmann::json;

constexpr std::uint64_t kSize = 2 << 20;
constexpr const char* kPassword = "s3cr3t-pw";
constexpr const char* kAuthorization = "Basic dXNlcjpzM2NyM3QtcHc=";  // user:s3cr3t-pw

// Every file below `root` that holds `text`.
std::vector<std::string> files_holding(const fs::path& root, const std::string& text) {
  std::vector<std::string> found;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file(ec) && read_file(it->path()).find(text) != std::string::npos) {
      found.push_back(it->path().string());
    }
  }
  return found;
}

class LinkPassword : public ::testing::Test {
 protected:
  LinkPassword() {
    server.on("/f.bin", [](const RecordedRequest& r) {
      if (r.header("Authorization") != kAuthorization) {
        return Reply{.status = 401, .headers = {{"WWW-Authenticate", "Basic realm=\"files\""}}};
      }
      return pattern_reply(PatternOptions{.size = kSize, .throttle_bps = 512 << 10}, r);
    });
  }

  void start() {
    p.emplace(WendrillOptions{.home = home.path(), .display = x.display()});
    ASSERT_TRUE(eventually([&] { return p->request("GET", "/api/health").status == 200; }, 60s)) << p->out() << p->err();
  }
  json job(const std::string& id) const {
    const auto r = p->request("GET", "/api/downloads/" + id);
    return r.status == 200 ? json::parse(r.body) : json();
  }
  json wait_for(const std::string& id, const std::function<bool(const json&)>& holds, std::chrono::seconds limit) {
    json last;
    eventually(
        [&] {
          last = job(id);
          return !last.is_null() && holds(last);
        },
        limit);
    return last;
  }
  // Nothing the program wrote or shows holds the password.
  void expect_no_password(const std::string& where) {
    EXPECT_EQ(files_holding(home.path(), kPassword), std::vector<std::string>{}) << where;
    EXPECT_EQ(p->request("GET", "/api/downloads").body.find(kPassword), std::string::npos) << where;
    EXPECT_EQ(p->out().find(kPassword), std::string::npos) << where;
    EXPECT_EQ(p->err().find(kPassword), std::string::npos) << where;
  }
  std::string link(const std::string& userinfo) const {
    return "http://" + userinfo + "@127.0.0.1:" + std::to_string(server.port()) + "/f.bin";
  }

  Xvfb x;
  TempDir home;
  HttpTestServer server;
  std::optional<WendrillProcess> p;
};

TEST_F(LinkPassword, IsSentButNeverKeptOrShownAndARestartAsksForAFreshLink) {
  if (!x.ok()) GTEST_SKIP() << "no Xvfb: " << x.error();
  start();
  const auto added = p->request("POST", "/api/downloads",
                                json{{"url", link(std::string("user:") + kPassword)}, {"chunks", 2}}.dump());
  ASSERT_EQ(added.status, 200) << added.body;
  EXPECT_EQ(added.body.find(kPassword), std::string::npos) << added.body;
  const std::string id = json::parse(added.body)["id"];
  EXPECT_EQ(job(id)["url"], link("user"));

  const json going = wait_for(id, [](const json& j) { return j["downloaded_bytes"].get<std::uint64_t>() > 0; }, 30s);
  ASSERT_GT(going["downloaded_bytes"].get<std::uint64_t>(), 0u) << going.dump();
  ASSERT_NE(going["status"], "completed") << "ended before the restart";
  expect_no_password("while it downloads");

  // The password went with the process: the server refuses the link and the job waits.
  p->signal(SIGKILL);
  ASSERT_TRUE(p->wait_exit(20s).has_value());
  start();
  const json expired = wait_for(id, [](const json& j) { return j["link_expired"] == true; }, 30s);
  ASSERT_EQ(expired["link_expired"], true) << expired.dump();
  EXPECT_EQ(expired["status"], "paused");

  const auto fresh = p->request("POST", "/api/downloads/" + id + "/refresh",
                                json{{"url", link(std::string("user:") + kPassword)}}.dump());
  ASSERT_EQ(fresh.status, 200) << fresh.body;
  EXPECT_EQ(fresh.body.find(kPassword), std::string::npos) << fresh.body;
  const json done = wait_for(
      id, [](const json& j) { return j["status"] == "completed" || j["status"] == "failed"; }, 60s);
  ASSERT_EQ(done["status"], "completed") << done.dump();
  EXPECT_EQ(read_file(done["save_path"].get<std::string>()), pattern_bytes(0, kSize));
  EXPECT_EQ(done["url"], link("user"));
  expect_no_password("once done");
}

}  // namespace
}  // namespace wendrill

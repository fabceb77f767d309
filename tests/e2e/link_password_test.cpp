// A link that carries a user name and password: the requests send them, and nothing the
// program keeps or shows holds the password (the store file, the API's answers, the log,
// the files beside the download). Without a keyring the password lives in memory only,
// so after a kill and a restart the server's 401 asks for a fresh link; with one (the
// desktop's Secret Service on the session bus) the download goes on after the restart.
#include <signal.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "support/byte_pattern.h"
#include "support/eventually.h"
#include "support/http_test_server.h"
#include "support/private_bus.h"
#include "support/process_run.h"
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

// gnome-keyring's Secret Service on a private session bus, its keyrings in a folder of its
// own. Its default keyring is laid there first as one without a password, which is kept in
// the clear and never locked, so nothing prompts.
class Keyring {
 public:
  Keyring() {
    if (!bus.ok()) return;
    std::filesystem::create_directories(dir.path() / "run");
    std::filesystem::permissions(dir.path() / "run", std::filesystem::perms::owner_all);
    const std::filesystem::path keyrings = dir.path() / "data" / "keyrings";
    std::filesystem::create_directories(keyrings);
    write_file(keyrings / "login.keyring",
               "[keyring]\ndisplay-name=login\nctime=0\nmtime=0\nlock-on-idle=false\nlock-after=false\n");
    write_file(keyrings / "default", "login");
    ProcessOptions o;
    o.env = {{"DBUS_SESSION_BUS_ADDRESS", bus.address()},
             {"HOME", dir.path().string()},
             {"XDG_DATA_HOME", (dir.path() / "data").string()},
             {"XDG_RUNTIME_DIR", (dir.path() / "run").string()}};
    o.output_file = dir.path() / "daemon.log";
    daemon = start_process({"gnome-keyring-daemon", "--foreground", "--components=secrets"}, o);
    answering = daemon.started() && eventually([&] { return owned(); }, 20s);
  }
  // What the keyring keeps for the job, through the Secret Service itself.
  std::string kept_for(const std::string& job) const {
    return run_process({"secret-tool", "lookup", "job", job}, tool()).out;
  }
  std::map<std::string, std::optional<std::string>> env() const {
    return {{"DBUS_SESSION_BUS_ADDRESS", bus.address()}};
  }

  PrivateBus bus;
  TempDir dir{"wendrill-keyring"};
  StartedProcess daemon;
  bool answering = false;

 private:
  ProcessOptions tool() const {
    ProcessOptions o;
    o.timeout = 10s;
    o.env = {{"DBUS_SESSION_BUS_ADDRESS", bus.address()}};
    return o;
  }
  // The keyring takes a secret once the service has loaded its keyrings.
  bool owned() const {
    ProcessOptions o = tool();
    o.input = "ready";
    return run_process({"secret-tool", "store", "--label=ready", "ready", "yes"}, o).exit_code == 0;
  }
};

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

  void start(std::map<std::string, std::string> env = {}) {
    p.emplace(WendrillOptions{.home = home.path(), .display = x.display(), .env = std::move(env)});
    ASSERT_TRUE(p->serving()) << p->out() << p->err();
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
  const auto added =
      p->request("POST", "/api/downloads", json{{"url", link(std::string("user:") + kPassword)}, {"chunks", 2}}.dump());
  ASSERT_EQ(added.status, 200) << added.body;
  EXPECT_EQ(added.body.find(kPassword), std::string::npos) << added.body;
  const std::string id = json::parse(added.body)["id"];
  EXPECT_EQ(p->job(id)["url"], link("user"));

  const json going = p->wait_for_job(
      id, [](const json& j) { return j["downloaded_bytes"].get<std::uint64_t>() > 0; }, 30s);
  ASSERT_GT(going["downloaded_bytes"].get<std::uint64_t>(), 0u) << going.dump();
  ASSERT_NE(going["status"], "completed") << "ended before the restart";
  expect_no_password("while it downloads");

  // The password went with the process: the server refuses the link and the job waits.
  ASSERT_TRUE(p->kill());
  start();
  ASSERT_EQ(p->request("POST", "/api/downloads/" + id + "/resume").status, 200);
  const json expired = p->wait_for_job(
      id, [](const json& j) { return j["link_expired"] == true; }, 30s);
  ASSERT_EQ(expired["link_expired"], true) << expired.dump();
  EXPECT_EQ(expired["status"], "paused");

  const auto fresh = p->request("POST", "/api/downloads/" + id + "/refresh",
                                json{{"url", link(std::string("user:") + kPassword)}}.dump());
  ASSERT_EQ(fresh.status, 200) << fresh.body;
  EXPECT_EQ(fresh.body.find(kPassword), std::string::npos) << fresh.body;
  const json done = p->wait_for_end(id, 60s);
  ASSERT_EQ(done["status"], "completed") << done.dump();
  EXPECT_EQ(read_file(done["save_path"].get<std::string>()), pattern_bytes(0, kSize));
  EXPECT_EQ(done["url"], link("user"));
  expect_no_password("once done");
}

TEST_F(LinkPassword, KeptInTheKeyringItCarriesTheDownloadThroughARestart) {
  if (!x.ok()) GTEST_SKIP() << "no Xvfb: " << x.error();
  Keyring keyring;
  ASSERT_TRUE(keyring.answering) << read_file(keyring.dir.path() / "daemon.log");
  std::map<std::string, std::string> env;
  for (const auto& [k, v] : keyring.env()) env[k] = *v;
  start(env);
  const std::string id = p->add(link(std::string("user:") + kPassword), {{"chunks", 2}});
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(keyring.kept_for(id), kPassword) << p->out();
  const json going = p->wait_for_job(
      id, [](const json& j) { return j["downloaded_bytes"].get<std::uint64_t>() > 0; }, 30s);
  ASSERT_NE(going["status"], "completed") << "ended before the restart";

  ASSERT_TRUE(p->kill());
  start(env);
  ASSERT_EQ(p->request("POST", "/api/downloads/" + id + "/resume").status, 200);
  const json done = p->wait_for_job(
      id, [](const json& j) { return j["status"] == "completed" || j["link_expired"] == true; }, 60s);
  ASSERT_EQ(done["status"], "completed") << done.dump();
  EXPECT_EQ(read_file(done["save_path"].get<std::string>()), pattern_bytes(0, kSize));
  expect_no_password("once done");

  // Removing the download forgets its password.
  EXPECT_EQ(p->request("DELETE", "/api/downloads/" + id).status, 200);
  EXPECT_TRUE(eventually([&] { return keyring.kept_for(id).empty(); }, 10s));
}

}  // namespace
}  // namespace wendrill

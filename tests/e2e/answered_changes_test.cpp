// The real program killed right after it answered a change of a download: the next start
// finds the download in the answered state. The background saves are held back
// (WENDRILL_TEST_NO_PERSISTER), so only the saves made before each answer count.
#include <signal.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cctype>
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "support/silent_server.h"
#include "support/temp_dir.h"
#include "support/wendrill_process.h"
#include "support/xvfb.h"

namespace wendrill {
namespace {
using namespace std::chrono_literals;
using nlohmann::json;
using wendrill_test::WendrillProcess;

struct Change {
  const char* name;
  const char* path;  // after /api/downloads/{id}/
  const char* body;
  std::function<bool(const json&)> holds;  // of the answer, and of the job after the restart
};

std::ostream& operator<<(std::ostream& out, const Change& c) { return out << c.name; }

const Change kChanges[] = {
    {"pause", "pause", "", [](const json& j) { return j.at("status") == "paused"; }},
    {"stop", "cancel", "", [](const json& j) { return j.at("status") == "cancelled"; }},
    {"speed limit", "limit", R"({"bytes_per_sec":12345})",
     [](const json& j) { return j.at("speed_limit_bps") == 12345; }},
    {"auto-delete", "auto-delete", R"({"after_secs":77})",
     [](const json& j) { return j.at("auto_delete_after_secs") == 77; }},
};

class AnsweredChange : public ::testing::TestWithParam<Change> {};

TEST_P(AnsweredChange, IsSavedBeforeTheAnswer) {
  const Change& c = GetParam();
  wendrill_test::Xvfb x;
  if (!x.ok()) GTEST_SKIP() << "no Xvfb: " << x.error();
  wendrill_test::SilentServer silent;
  wendrill_test::TempDir home;
  const wendrill_test::WendrillOptions options{
      .home = home.path(), .display = x.display(), .env = {{"WENDRILL_TEST_NO_PERSISTER", "1"}}};
  std::string id;
  {
    WendrillProcess p(options);
    ASSERT_TRUE(p.window_serving()) << p.out() << p.err();
    // A download that waits on a server that never answers; its first row says queued.
    id = p.add(silent.url("/target.bin"));
    ASSERT_FALSE(id.empty());
    const std::string at = "/api/downloads/" + id + "/";
    auto answer = p.request("POST", at + c.path, c.body);
    // Killed at once: whatever was not written before the answer is lost.
    p.signal(SIGKILL);
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_TRUE(c.holds(json::parse(answer.body))) << answer.body;
    ASSERT_TRUE(p.wait_exit(30s).has_value());
  }
  WendrillProcess again(options);
  ASSERT_TRUE(again.window_serving()) << again.out() << again.err();
  const json job = again.job(id);
  ASSERT_FALSE(job.is_null()) << again.out();
  EXPECT_TRUE(c.holds(job)) << job.dump();
  again.signal(SIGTERM);
  EXPECT_EQ(again.wait_exit(60s), std::optional<int>(0)) << again.err();
}

INSTANTIATE_TEST_SUITE_P(KilledAfterTheAnswer, AnsweredChange, ::testing::ValuesIn(kChanges),
                         [](const ::testing::TestParamInfo<Change>& info) {
                           std::string name;
                           for (const char ch : std::string(info.param.name)) name += std::isalnum(ch) ? ch : '_';
                           return name;
                         });

}  // namespace
}  // namespace wendrill

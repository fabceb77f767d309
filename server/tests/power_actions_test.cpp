// The armed action's countdown and the actions themselves, with recorders in place of
// the real commands: no test here starts a power command or ends the process.
#include "power/power_actions.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "app/window_signals.h"
#include "support/log_capture.h"

using namespace wendrill;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

struct Recorder {
  std::vector<std::string> started;
  int quits = 0;
  std::optional<std::string> refuse;  // the start fails with this reason
  PowerHooks hooks() {
    PowerHooks h;
    h.start_command = [this](const PowerCommand& c) -> wendrill_core::Result<void, std::string> {
      if (refuse) return wendrill_core::fail(*refuse);
      std::string argv = c.program.string();
      for (const auto& a : c.args) argv += "|" + a;
      started.push_back(argv);
      return {};
    };
    h.quit = [this] { ++quits; };
    return h;
  }
};

TEST(PowerActions, CommandsAndWhatTheyReport) {
  ::unsetenv("WENDRILL_POWER_DRYRUN");
  struct Case {
    PowerAction action;
    std::string argv;  // as started, "|" between arguments
    std::string text;
  };
  const std::vector<Case> cases = {
      {PowerAction::Sleep, "/usr/bin/systemctl|suspend", "/usr/bin/systemctl suspend"},
      {PowerAction::Hibernate, "/usr/bin/systemctl|hibernate", "/usr/bin/systemctl hibernate"},
      // The message is one argument with its spaces.
      {PowerAction::Shutdown, "/usr/sbin/shutdown|-P|+1|Wendrill finished your downloads",
       "/usr/sbin/shutdown -P +1 Wendrill finished your downloads"},
  };
  for (const auto& c : cases) {
    Recorder r;
    wendrill_test::LogCapture log("wendrill::power");
    EXPECT_EQ(run_power_action(c.action, r.hooks()), c.text);
    EXPECT_EQ(r.started, std::vector<std::string>{c.argv});
    EXPECT_EQ(log.count("running power action"), 1u);
    EXPECT_EQ(log.count(c.text), 1u);

    r.refuse = "Permission denied";
    EXPECT_EQ(run_power_action(c.action, r.hooks()), "failed: Permission denied");

    // A dry run, also with an empty value, only logs.
    ::setenv("WENDRILL_POWER_DRYRUN", "", 1);
    r.refuse.reset();
    EXPECT_EQ(run_power_action(c.action, r.hooks()), "dry-run: " + c.text);
    EXPECT_EQ(log.count("power action (dry run)"), 1u);
    EXPECT_EQ(r.started.size(), 1u);
    ::unsetenv("WENDRILL_POWER_DRYRUN");
  }
  Recorder r;
  EXPECT_EQ(run_power_action(PowerAction::None, r.hooks()), "nothing");
  EXPECT_TRUE(r.started.empty());
  EXPECT_EQ(r.quits, 0);
}

TEST(PowerActions, AProgramThatCannotStartGivesTheSystemsReason) {
  EXPECT_EQ(start_power_command(PowerCommand{"/nonexistent/wendrill-power", {"x"}}).error(),
            "No such file or directory");
}

TEST(PowerActions, QuitAsksTheMainWindowToEndTheProgram) {
  ::setenv("WENDRILL_POWER_DRYRUN", "1", 1);
  EXPECT_EQ(run_power_action(PowerAction::Quit), "dry-run: quit");
  EXPECT_FALSE(main_window_signals().quit_requested());
  ::unsetenv("WENDRILL_POWER_DRYRUN");
  wendrill_test::LogCapture log("wendrill::power");
  EXPECT_EQ(run_power_action(PowerAction::Quit), "quit");
  EXPECT_TRUE(main_window_signals().quit_requested());
  EXPECT_EQ(log.count(""), 0u);  // no log event either way
}

TEST(PowerCountdown, StartsOnceDownloadsWereSeenAndEndedAndRunsTheAction) {
  ::unsetenv("WENDRILL_POWER_DRYRUN");
  Recorder r;
  const PowerHooks hooks = r.hooks();
  auto now = Clock::time_point{} + 1000s;
  PowerState p;
  const auto step = [&](bool all_idle, bool nothing_held, std::chrono::seconds later = 3s) {
    now += later;
    power_countdown_step(p, all_idle, nothing_held, now, hooks);
  };

  // Not armed: nothing at all.
  step(false, true);
  step(true, true);
  EXPECT_FALSE(p.saw_downloads);
  EXPECT_FALSE(p.countdown);

  p.armed = PowerAction::Shutdown;
  for (int i = 0; i < 50; ++i) step(true, true, 60s);  // no download ever
  EXPECT_FALSE(p.countdown);
  step(false, true);
  EXPECT_TRUE(p.saw_downloads);
  step(true, false);  // idle but held: no countdown
  EXPECT_FALSE(p.countdown);
  step(true, true);
  ASSERT_TRUE(p.countdown);
  EXPECT_EQ(p.countdown->second, now + 30s);

  // A download during the countdown abandons it; the next one starts afresh.
  step(false, true, 20s);
  EXPECT_FALSE(p.countdown);
  step(true, true);
  const auto deadline = now + 30s;
  ASSERT_TRUE(p.countdown);
  EXPECT_EQ(p.countdown->second, deadline);
  // The countdown keeps the action it started with.
  p.armed = PowerAction::Sleep;
  step(true, true, 29s);
  EXPECT_TRUE(r.started.empty());
  step(true, true, 1s);
  EXPECT_EQ(r.started, std::vector<std::string>{"/usr/sbin/shutdown|-P|+1|Wendrill finished your downloads"});
  EXPECT_EQ(p.last_executed, "/usr/sbin/shutdown -P +1 Wendrill finished your downloads");
  EXPECT_EQ(p.armed, PowerAction::None);
  EXPECT_FALSE(p.saw_downloads);
  EXPECT_FALSE(p.countdown);

  // At most once per arming.
  step(false, true);
  step(true, true, 60s);
  step(true, true, 60s);
  EXPECT_EQ(r.started.size(), 1u);
  EXPECT_EQ(r.quits, 0);
}

TEST(PowerCountdown, ArmingAndDisarmingStartOver) {
  SharedPowerState shared;
  PowerState& p = shared.state;
  p.armed = PowerAction::Quit;
  p.saw_downloads = true;
  p.countdown.emplace(PowerAction::Quit, Clock::now() + 30s);
  p.last_executed = "quit";
  for (PowerAction a : {PowerAction::Hibernate, PowerAction::None}) {
    arm_power(shared, a);
    EXPECT_EQ(p.armed, a);
    EXPECT_FALSE(p.countdown);
    EXPECT_FALSE(p.saw_downloads);
    EXPECT_EQ(p.last_executed, "quit");  // kept until the next action
    p.saw_downloads = true;
    p.countdown.emplace(a, Clock::now());
  }
}

}  // namespace

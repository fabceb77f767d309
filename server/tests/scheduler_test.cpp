// The scheduler pass on a real engine with real downloads from a loopback server; the
// clocks, the metered probe and the power effects are the test's.
#include "scheduler/scheduler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "job/job_ops.h"
#include "net/metered_probe.h"
#include "runtime/task.h"
#include "support/engine_harness.h"
#include "support/eventually.h"
#include "support/http_test_server.h"

using namespace wendrill;
using namespace wendrill_core;
using namespace wendrill_test;
using namespace std::chrono_literals;

namespace {

ScheduleRule rule(std::string start, std::string end, std::optional<std::uint64_t> kbps, bool pause,
                  std::string name = "") {
  return ScheduleRule{std::move(name), {}, std::move(start), std::move(end), kbps, pause};
}

class SchedulerHost {
 public:
  SchedulerHost() {
    // Slow enough that a download stays active for the whole test.
    server_.on_any(pattern_handler({.size = 64 << 20, .throttle_bps = 16 * 1024}));
    ::unsetenv("WENDRILL_FORCE_METERED");
    SchedulerHooks hooks;
    hooks.metered_check = [this] {
      ++checks;
      return default_connection_metered([this]() -> std::optional<std::string> {
        ++probes;
        std::lock_guard lock(mutex_);
        return probe_answer;
      });
    };
    hooks.local_time = [this] { return moment; };
    hooks.now = [this] { return clock; };
    hooks.power.quit = [this] { ++quits; };
    hooks.power.start_command = [this](const PowerCommand&) -> Result<void, std::string> {
      ++commands;
      return {};
    };
    scheduler_.emplace(h.engine(), settings_, power_, hooks);
  }
  ~SchedulerHost() { ::unsetenv("WENDRILL_FORCE_METERED"); }

  // One pass, `step` after the previous one.
  void pass(std::chrono::seconds step = 3s) {
    clock += step;
    block_on(h.runtime(), scheduler_->pass());
  }
  void change_settings(const std::function<void(AppSettings&)>& change) {
    AppSettings s = settings_->read();
    change(s);
    settings_->write(s);
  }
  void answer(std::optional<std::string> text) {
    std::lock_guard lock(mutex_);
    probe_answer = std::move(text);
  }
  PowerState power() {
    std::lock_guard lock(power_->mutex);
    return power_->state;
  }
  SharedPowerState& shared_power() { return *power_; }
  const std::unordered_set<Uuid>& held() const { return scheduler_->held_jobs(); }

  DownloadJob download(const std::string& name) {
    NewDownload r;
    r.url = server_.url("/" + name);
    return h.create(r);
  }
  JobStatus status(const Uuid& id) { return h.job(id).status; }

  std::atomic<int> checks{0}, probes{0}, quits{0}, commands{0};
  LocalMoment moment{3, 12 * 60};  // Thursday noon
  std::chrono::steady_clock::time_point clock{};

 private:
  HttpTestServer server_;

 public:
  EngineHarness h;

 private:
  std::mutex mutex_;
  std::optional<std::string> probe_answer = "default=0\n";
  std::shared_ptr<SettingsCell> settings_ = std::make_shared<SettingsCell>(AppSettings{});
  std::shared_ptr<SharedPowerState> power_ = std::make_shared<SharedPowerState>();
  std::optional<Scheduler> scheduler_;
};

TEST(Scheduler, SetsTheEngineLimitFromRulesOrTheSetting) {
  SchedulerHost s;
  s.change_settings([](AppSettings& a) {
    a.global_speed_limit_bps = 5000;
    a.schedule = {rule("09:00", "17:00", 512, false, "Day"), rule("17:00", "20:00", 0, false, "Evening")};
  });
  struct Step {
    std::uint32_t minute;
    std::optional<std::uint64_t> limit;
    std::optional<std::string> note;
  };
  const std::vector<Step> steps = {
      {12 * 60, 524288, "Speed limit from schedule (Day)"},
      {18 * 60, std::nullopt, "Unlimited by schedule (Evening)"},
      {21 * 60, 5000, std::nullopt},
      {9 * 60, 524288, "Speed limit from schedule (Day)"},
  };
  for (const auto& step : steps) {
    s.moment.minute = step.minute;
    s.pass();
    EXPECT_EQ(s.h.engine().limiter().current_limit(), step.limit) << step.minute;
    const PowerState p = s.power();
    EXPECT_EQ(p.limit_bps, step.limit) << step.minute;
    EXPECT_EQ(p.schedule_note, step.note) << step.minute;
    EXPECT_FALSE(p.holding_downloads);
  }
  // A change of the setting reaches the engine on the next pass.
  s.change_settings([](AppSettings& a) { a.global_speed_limit_bps = 7000; });
  s.moment.minute = 21 * 60;
  s.pass();
  EXPECT_EQ(s.h.engine().limiter().current_limit(), 7000u);
}

TEST(Scheduler, PauseRuleHoldsAndLaterResumesExactlyWhatItHeld) {
  SchedulerHost s;
  s.change_settings([](AppSettings& a) {
    a.global_speed_limit_bps = 9000;
    a.schedule = {rule("08:00", "08:00", 100, true, "Quiet")};
  });
  // A hold with nothing to hold says so and holds nothing.
  s.pass();
  EXPECT_EQ(s.power().schedule_note, "Paused by schedule (Quiet)");
  EXPECT_FALSE(s.power().holding_downloads);
  EXPECT_EQ(s.h.engine().limiter().current_limit(), 9000u);

  const Uuid resumed = s.download("resumed.bin").id;
  const Uuid plain = s.download("plain.bin").id;
  const Uuid cancelled = s.download("cancelled.bin").id;
  const Uuid expired = s.download("expired.bin").id;
  const Uuid user_paused = s.download("user.bin").id;
  ASSERT_TRUE(pause_job(s.h.engine(), user_paused));
  s.pass();
  for (const Uuid& id : {resumed, plain, cancelled, expired, user_paused}) EXPECT_EQ(s.status(id), JobStatus::Paused);
  EXPECT_EQ(s.held(), (std::unordered_set<Uuid>{resumed, plain, cancelled, expired}));
  EXPECT_TRUE(s.power().holding_downloads);

  // During the hold: a resumed job is paused again; the others are the user's business.
  ASSERT_TRUE(resume_job(s.h.engine(), resumed));
  ASSERT_TRUE(cancel_job(s.h.engine(), cancelled));
  {
    auto entry = find_job_entry(s.h.engine(), expired);
    ASSERT_TRUE(entry);
    // Once its probe was taken in, or its run ended without one: a probe answered later
    // would clear the flag, as a run that gets going does.
    ASSERT_TRUE(wendrill_test::eventually([&] {
      {
        std::lock_guard tasks((*entry)->task_mutex);
        if (!(*entry)->task_running) return true;
      }
      std::lock_guard lock((*entry)->mutex);
      return (*entry)->job.total_bytes.has_value();
    }));
    std::lock_guard lock((*entry)->mutex);
    (*entry)->job.link_expired = true;
  }
  s.pass();
  EXPECT_EQ(s.status(resumed), JobStatus::Paused);
  EXPECT_TRUE(s.held().count(resumed));

  s.change_settings([](AppSettings& a) { a.schedule.clear(); });
  s.pass();
  EXPECT_TRUE(is_active(s.status(resumed)));
  EXPECT_TRUE(is_active(s.status(plain)));
  EXPECT_EQ(s.status(cancelled), JobStatus::Cancelled);
  EXPECT_EQ(s.status(expired), JobStatus::Paused);
  EXPECT_EQ(s.status(user_paused), JobStatus::Paused);
  EXPECT_TRUE(s.held().empty());
  const PowerState p = s.power();
  EXPECT_FALSE(p.holding_downloads);
  EXPECT_EQ(p.schedule_note, std::nullopt);
  EXPECT_EQ(p.limit_bps, 9000u);

  // Forgotten once released: pausing by hand now is the user's own pause.
  ASSERT_TRUE(pause_job(s.h.engine(), plain));
  s.pass();
  EXPECT_EQ(s.status(plain), JobStatus::Paused);
}

TEST(Scheduler, MeteredHoldChecksAtMostEveryTwentySeconds) {
  SchedulerHost s;
  s.answer("default=1\n");
  s.change_settings([](AppSettings& a) {
    a.pause_on_metered = true;
    a.schedule = {rule("09:00", "17:00", 100, false, "Day")};
  });
  const Uuid job = s.download("m.bin").id;
  s.pass(0s);
  EXPECT_EQ(s.checks.load(), 1);
  EXPECT_EQ(s.status(job), JobStatus::Paused);
  PowerState p = s.power();
  EXPECT_EQ(p.schedule_note, "Paused: the internet connection is metered");
  EXPECT_EQ(p.limit_bps, 102400u);
  EXPECT_TRUE(p.holding_downloads);

  // The answer changes, but the next check comes only once more than 20 s have passed.
  s.answer("default=0\n");
  for (int i = 0; i < 6; ++i) s.pass();  // 18 s after the check
  EXPECT_EQ(s.checks.load(), 1);
  EXPECT_EQ(s.status(job), JobStatus::Paused);
  s.pass(2s);  // 20 s: not yet
  EXPECT_EQ(s.checks.load(), 1);
  s.pass(1s);  // 21 s
  EXPECT_EQ(s.checks.load(), 2);
  EXPECT_TRUE(is_active(s.status(job)));
  EXPECT_EQ(s.power().schedule_note, "Speed limit from schedule (Day)");

  // Switched off: no checks and no hold. Switched on again: the interval counts from
  // the last check, and the answer was forgotten.
  s.answer("default=1\n");
  s.change_settings([](AppSettings& a) { a.pause_on_metered = false; });
  for (int i = 0; i < 8; ++i) s.pass();
  EXPECT_EQ(s.checks.load(), 2);
  EXPECT_TRUE(is_active(s.status(job)));
  s.change_settings([](AppSettings& a) { a.pause_on_metered = true; });
  s.pass(1s);  // 25 s after the last check
  EXPECT_EQ(s.checks.load(), 3);
  EXPECT_EQ(s.status(job), JobStatus::Paused);

  // No answer from the probe counts as not metered.
  s.answer(std::nullopt);
  s.pass(21s);
  EXPECT_EQ(s.checks.load(), 4);
  EXPECT_TRUE(is_active(s.status(job)));
  EXPECT_EQ(s.probes.load(), 4);
}

TEST(Scheduler, ForcedMeteredConnectionHoldsWithoutAskingTheProbe) {
  SchedulerHost s;
  ::setenv("WENDRILL_FORCE_METERED", "", 1);
  const Uuid job = s.download("f.bin").id;
  s.pass();  // pause_on_metered is off: the variable alone holds nothing
  EXPECT_TRUE(is_active(s.status(job)));
  EXPECT_EQ(s.checks.load(), 0);
  s.change_settings([](AppSettings& a) { a.pause_on_metered = true; });
  s.pass();
  EXPECT_EQ(s.status(job), JobStatus::Paused);
  EXPECT_EQ(s.power().schedule_note, "Paused: the internet connection is metered");
  EXPECT_EQ(s.checks.load(), 1);
  EXPECT_EQ(s.probes.load(), 0);
  ::unsetenv("WENDRILL_FORCE_METERED");
  s.pass(21s);
  EXPECT_EQ(s.probes.load(), 1);
  EXPECT_TRUE(is_active(s.status(job)));
}

TEST(Scheduler, ArmedActionRunsThirtySecondsAfterTheLastDownload) {
  SchedulerHost s;
  arm_power(s.shared_power(), PowerAction::Quit);
  // Armed with nothing to wait for: nothing happens, however long.
  for (int i = 0; i < 20; ++i) s.pass(10s);
  EXPECT_EQ(s.quits.load(), 0);
  EXPECT_EQ(s.power().countdown, std::nullopt);

  const Uuid job = s.download("a.bin").id;
  s.pass();
  EXPECT_TRUE(s.power().saw_downloads);
  // Held downloads are not finished ones.
  s.change_settings([](AppSettings& a) { a.schedule = {rule("00:00", "00:00", std::nullopt, true)}; });
  s.pass();
  EXPECT_EQ(s.status(job), JobStatus::Paused);
  EXPECT_EQ(s.power().countdown, std::nullopt);

  // Cancelled by its user while held: every download is over, the countdown starts.
  ASSERT_TRUE(cancel_job(s.h.engine(), job));
  s.change_settings([](AppSettings& a) { a.schedule.clear(); });
  s.pass();
  const auto started = s.clock;
  ASSERT_TRUE(s.power().countdown);
  EXPECT_EQ(s.power().countdown->first, PowerAction::Quit);
  EXPECT_EQ(s.power().countdown->second, started + 30s);

  // Re-arming during the countdown starts over: downloads must be seen again.
  arm_power(s.shared_power(), PowerAction::Quit);
  s.pass(30s);
  EXPECT_EQ(s.quits.load(), 0);
  EXPECT_EQ(s.power().countdown, std::nullopt);

  const Uuid second = s.download("b.bin").id;
  s.pass();
  ASSERT_TRUE(cancel_job(s.h.engine(), second));
  s.pass();
  for (int i = 0; i < 9; ++i) s.pass();  // 27 s into the countdown
  EXPECT_EQ(s.quits.load(), 0);
  s.pass();  // 30 s
  EXPECT_EQ(s.quits.load(), 1);
  const PowerState p = s.power();
  EXPECT_EQ(p.last_executed, "quit");
  EXPECT_EQ(p.armed, PowerAction::None);
  EXPECT_FALSE(p.saw_downloads);
  EXPECT_EQ(p.countdown, std::nullopt);
  for (int i = 0; i < 20; ++i) s.pass(10s);
  EXPECT_EQ(s.quits.load(), 1);
  EXPECT_EQ(s.commands.load(), 0);
}

}  // namespace

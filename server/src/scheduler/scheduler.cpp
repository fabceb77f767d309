#include "scheduler/scheduler.h"

#include "app/active_jobs.h"
#include "runtime/blocking_call.h"
#include "engine/engine_settings.h"
#include "job/job_ops.h"
#include "net/metered_probe.h"
#include "runtime/timer.h"

namespace wendrill {

namespace asio = boost::asio;
namespace wc = wendrill_core;
using Clock = std::chrono::steady_clock;

Scheduler::Scheduler(wc::Engine engine, std::shared_ptr<SettingsCell> settings, std::shared_ptr<SharedPowerState> power,
                     SchedulerHooks hooks)
    : engine_(std::move(engine)), settings_(std::move(settings)), power_(std::move(power)), hooks_(std::move(hooks)) {
  if (!hooks_.metered_check) hooks_.metered_check = [] { return wc::default_connection_metered(); };
  if (!hooks_.local_time) hooks_.local_time = local_moment_now;
  if (!hooks_.now) hooks_.now = [] { return Clock::now(); };
}

asio::awaitable<void> Scheduler::check_metered(bool wanted, Clock::time_point now) {
  if (!wanted) {
    // The time of the last check stays: switching back on waits out the interval.
    metered_now_ = false;
    co_return;
  }
  if (last_metered_check_ && now - *last_metered_check_ <= hooks_.metered_interval) co_return;
  last_metered_check_ = now;
  // Named before it is awaited: GCC 12 destroys a lambda temporary of a co_await twice.
  auto check = hooks_.metered_check;
  auto answer = co_await wc::blocking_call(engine_.runtime(), std::move(check));
  metered_now_ = answer && answer->value_or(false);
}

void Scheduler::release_held_jobs() {
  for (const auto& id : held_jobs_) {
    auto job = wc::get_job(engine_, id);
    // Gone, resumed or cancelled by the user, or waiting for a fresh link: left alone.
    if (!job || job->status != wc::JobStatus::Paused || job->link_expired) continue;
    (void)wc::resume_job(engine_, id);
  }
  held_jobs_.clear();
}

asio::awaitable<void> Scheduler::pass() {
  const AppSettings settings = settings_->read();
  const ScheduleDecision decision = decide_schedule(settings, hooks_.local_time());
  wc::set_global_speed_limit(engine_, decision.limit_bps);

  const Clock::time_point checked_at = hooks_.now();
  co_await check_metered(settings.pause_on_metered, checked_at);

  std::optional<std::string> note = decision.note;
  const bool metered_hold = settings.pause_on_metered && metered_now_;
  if (metered_hold) note = kMeteredHoldNote;

  if (decision.pause || metered_hold) {
    // Again on every pass, so a job resumed or added during the hold is paused again.
    for (const auto& id : wc::pause_active_jobs(engine_)) held_jobs_.insert(id);
  } else if (!held_jobs_.empty()) {
    release_held_jobs();
  }

  const bool all_idle = !any_job_active(engine_);

  std::lock_guard lock(power_->mutex);
  PowerState& power = power_->state;
  power.schedule_note = std::move(note);
  power.limit_bps = decision.limit_bps;
  power.holding_downloads = !held_jobs_.empty();
  power_countdown_step(power, all_idle, held_jobs_.empty(), hooks_.now(), hooks_.power);
}

asio::awaitable<void> run_scheduler(wc::Engine engine, std::shared_ptr<SettingsCell> settings,
                                    std::shared_ptr<SharedPowerState> power, SchedulerHooks hooks) {
  const auto interval = hooks.interval;
  Scheduler scheduler(std::move(engine), std::move(settings), std::move(power), std::move(hooks));
  auto next = Clock::now();
  for (;;) {
    co_await scheduler.pass();
    // Missed ticks follow at once.
    next += interval;
    co_await wc::sleep_until(next);
  }
}

}  // namespace wendrill

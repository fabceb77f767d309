#include "limiter/rate_limiter.h"

#include <algorithm>
#include <mutex>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace wendrill_core {

namespace asio = boost::asio;

namespace {

using std::chrono::nanoseconds;
constexpr nanoseconds kWindow = std::chrono::seconds(1);
constexpr nanoseconds kMinSleep = std::chrono::milliseconds(5);
// acquire_portion releases a window's budget in this many steps.
constexpr std::uint64_t kReleaseSteps = 10;
constexpr nanoseconds kReleaseStep = kWindow / kReleaseSteps;

class SteadyLimiterClock final : public LimiterClock {
 public:
  time_point now() override { return std::chrono::steady_clock::now(); }
  boost::asio::awaitable<void> sleep_for(nanoseconds d) override {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
};

}  // namespace

struct RateLimiter::State {
  State(std::optional<std::uint64_t> l, std::shared_ptr<LimiterClock> c)
      : clock(std::move(c)), limit(l), window_start(clock->now()) {}

  const std::shared_ptr<LimiterClock> clock;
  mutable std::mutex mu;
  std::optional<std::uint64_t> limit;
  LimiterClock::time_point window_start;
  std::uint64_t used = 0;
  // Tells a cancelled request whether the window it charged is still the current one.
  std::uint64_t window_serial = 0;
  // Callers of acquire_portion asking this limiter now; each grant is at most a fair
  // share of one step among them.
  std::uint64_t takers = 0;

  void restart_window(LimiterClock::time_point at) {
    window_start = at;
    used = 0;
    ++window_serial;
  }
};

std::shared_ptr<LimiterClock> steady_limiter_clock() { return std::make_shared<SteadyLimiterClock>(); }

RateLimiter new_rate_limiter(std::optional<std::uint64_t> limit, std::shared_ptr<LimiterClock> clock) {
  if (!clock) clock = steady_limiter_clock();
  return RateLimiter(std::make_shared<RateLimiter::State>(limit, std::move(clock)));
}

std::optional<std::uint64_t> RateLimiter::current_limit() const {
  std::lock_guard lock(state_->mu);
  return state_->limit;
}

void RateLimiter::set_rate_limit(std::optional<std::uint64_t> limit) const {
  auto now = state_->clock->now();
  std::lock_guard lock(state_->mu);
  state_->limit = limit;
  state_->restart_window(now);
}

namespace {

// Gives back what a request charged to the current window when it is abandoned before
// completing (only requests above the limit are ever charged in part).
struct PartialCharge {
  RateLimiter::State& s;
  std::uint64_t serial = 0;
  std::uint64_t bytes = 0;
  bool done = false;

  ~PartialCharge() {
    if (done || bytes == 0) return;
    std::lock_guard lock(s.mu);
    if (s.window_serial == serial) s.used -= std::min(bytes, s.used);
  }
};

boost::asio::awaitable<void> acquire(std::shared_ptr<RateLimiter::State> state, std::uint64_t n) {
  RateLimiter::State& s = *state;
  PartialCharge charge{s};
  std::uint64_t remaining = n;
  for (;;) {
    nanoseconds wait{0};
    {
      std::unique_lock lock(s.mu);
      if (!s.limit || *s.limit == 0) break;
      const std::uint64_t limit = *s.limit;
      const std::uint64_t portion = std::min(remaining, limit);
      auto now = s.clock->now();
      nanoseconds elapsed = now > s.window_start ? now - s.window_start : nanoseconds(0);
      bool granted = false;
      if (elapsed >= kWindow) {
        s.restart_window(s.clock->now());
        s.used = portion;
        granted = true;
      } else if (s.used + portion <= limit) {
        s.used += portion;
        granted = true;
      } else {
        wait = kWindow - elapsed;
      }
      if (granted) {
        if (charge.serial != s.window_serial) {
          charge.serial = s.window_serial;
          charge.bytes = 0;
        }
        charge.bytes += portion;
        remaining -= portion;
        if (remaining == 0) break;
        continue;  // the rest of an oversized request goes for the next portion at once
      }
    }
    co_await s.clock->sleep_for(std::max(wait, kMinSleep));
  }
  charge.done = true;
}

// What one limiter may give a portion now, or how long until it may give some.
struct Room {
  bool unlimited = false;
  std::uint64_t bytes = 0;
  nanoseconds wait{0};
};

// Under s.mu. A window older than one second is restarted here, as acquire_bytes does.
Room room_in(RateLimiter::State& s) {
  if (!s.limit || *s.limit == 0) return Room{true};
  const std::uint64_t limit = *s.limit;
  auto now = s.clock->now();
  nanoseconds elapsed = now > s.window_start ? now - s.window_start : nanoseconds(0);
  if (elapsed >= kWindow) {
    s.restart_window(now);
    elapsed = nanoseconds(0);
  }
  const auto steps = std::min<std::uint64_t>(kReleaseSteps, static_cast<std::uint64_t>(elapsed / kReleaseStep) + 1);
  // limit * steps / 10 without overflow for any limit.
  const std::uint64_t released =
      steps == kReleaseSteps ? limit : limit / kReleaseSteps * steps + limit % kReleaseSteps * steps / kReleaseSteps;
  if (released > s.used) return Room{false, released - s.used};
  const nanoseconds next = steps == kReleaseSteps ? kWindow : kReleaseStep * static_cast<std::int64_t>(steps);
  return Room{false, 0, next - elapsed};
}

// At most this much of one step's release goes to one grant, so that a caller asking for a
// few bytes is not starved by others asking for whole blocks at the same moment.
std::uint64_t fair_share(const RateLimiter::State& s) {
  const std::uint64_t step = std::max<std::uint64_t>(1, *s.limit / kReleaseSteps);
  return std::max<std::uint64_t>(1, step / std::max<std::uint64_t>(1, s.takers));
}

// Counts one caller among the takers of its limiters while it asks, sleeps included; an
// abandoned caller is taken off when its frame goes.
struct TakerMark {
  RateLimiter::State& a;
  RateLimiter::State* b;  // null when both limiters are the same
  bool counted = false;

  void join() {  // under both locks
    ++a.takers;
    if (b) ++b->takers;
    counted = true;
  }
  void leave() {  // under both locks
    --a.takers;
    if (b) --b->takers;
    counted = false;
  }
  ~TakerMark() {
    if (!counted) return;
    {
      std::lock_guard lock(a.mu);
      --a.takers;
    }
    if (b) {
      std::lock_guard lock(b->mu);
      --b->takers;
    }
  }
};

}  // namespace

boost::asio::awaitable<void> RateLimiter::acquire_bytes(std::uint64_t n) const { return acquire(state_, n); }

boost::asio::awaitable<std::uint64_t> acquire_portion(const RateLimiter& first, const RateLimiter& second,
                                                      std::uint64_t n) {
  auto a = first.state_;
  auto b = second.state_;
  if (n == 0) co_return 0;
  TakerMark mark{*a, a == b ? nullptr : b.get()};
  std::uint64_t granted = 0;
  bool others_waiting = false;
  for (;;) {
    nanoseconds wait{0};
    {
      std::unique_lock<std::mutex> la(a->mu, std::defer_lock), lb;
      if (a == b) {
        la.lock();
      } else {
        lb = std::unique_lock<std::mutex>(b->mu, std::defer_lock);
        std::lock(la, lb);
      }
      const Room ra = room_in(*a);
      const Room rb = a == b ? ra : room_in(*b);
      if (ra.unlimited && rb.unlimited) {
        if (mark.counted) mark.leave();
        co_return n;
      }
      if (!mark.counted) mark.join();
      std::uint64_t grant = n;
      if (!ra.unlimited) grant = std::min({grant, ra.bytes, fair_share(*a)});
      if (!rb.unlimited) grant = std::min({grant, rb.bytes, fair_share(*b)});
      if (grant > 0) {
        if (!ra.unlimited) a->used += grant;
        if (!rb.unlimited && a != b) b->used += grant;
        others_waiting = a->takers > 1 || (a != b && b->takers > 1);
        mark.leave();
        granted = grant;
      }
      if (granted == 0) {
        wait = std::max(ra.bytes == 0 && !ra.unlimited ? ra.wait : nanoseconds(0),
                        rb.bytes == 0 && !rb.unlimited ? rb.wait : nanoseconds(0));
      }
    }
    if (granted > 0) {
      // To the back of the line, behind the others woken with this one: a caller that asks
      // again at once would otherwise take their shares too.
      if (others_waiting) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      co_return granted;
    }
    co_await a->clock->sleep_for(std::max(wait, kMinSleep));
  }
}

}  // namespace wendrill_core

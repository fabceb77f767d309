/*
 * Shares a limited number of connections among the requests of one job. acquire() queues a ticket
 * and parks until that ticket is at the front and the limit and any wait allow it; the permit it
 * returns then reports served() or refused(), and release() gives the place back. Those reports
 * move the limit, and each of them bumps a change count that wakes the waiters to check the shared
 * counters again.
 */
#include "transfer/connection_cap.h"

#include <algorithm>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "runtime/timer.h"

namespace wendrill_core {

namespace asio = boost::asio;

ConnectionPermit::ConnectionPermit(ConnectionPermit&& o) noexcept
    : cap_(std::move(o.cap_)), served_(std::exchange(o.served_, false)) {}

ConnectionPermit& ConnectionPermit::operator=(ConnectionPermit&& o) noexcept {
  if (this != &o) {
    release();
    cap_ = std::move(o.cap_);
    served_ = std::exchange(o.served_, false);
  }
  return *this;
}

void ConnectionPermit::served() {
  // A permit counts once in serving_, however often it is marked.
  if (!cap_ || served_) return;
  served_ = true;
  ConnectionCap& c = *cap_;
  std::lock_guard lock(c.mutex_);
  ++c.serving_;
  // The server takes what is out: one more may go, up to what it has shown it allows.
  c.ceiling_ = std::max(c.ceiling_, c.serving_);
  // After a lone refusal with limit 1 and ceiling 4, the first request served makes the limit 2,
  // the second 3 and the third 4; there it stays, as the ceiling is reached.
  if (c.serving_ >= c.limit_ && c.limit_ < c.ceiling_) c.limit_ = c.serving_ + 1;
  c.limit_ = std::min(std::max(c.limit_, c.serving_), c.ceiling_);
  // Once the whole limit is served the rise has proved itself, so a later refusal does not double
  // the hold.
  if (c.serving_ >= c.limit_) c.rose_ = false;
  c.notify_locked();
}

bool ConnectionPermit::refused(std::optional<std::chrono::seconds> retry_after) {
  if (!cap_) return false;
  bool others = false;
  {
    ConnectionCap& c = *cap_;
    std::lock_guard lock(c.mutex_);
    // This permit leaves the count first, so that what remains is the other permits only. Clearing
    // served_ keeps release() from subtracting it a second time.
    if (served_) {
      --c.serving_;
      served_ = false;
    }
    others = c.serving_ > 0;
    if (others) {
      c.ceiling_ = c.serving_;
      c.limit_ = c.serving_;
    } else {
      // ceiling_ stays as it was, which lets served() climb back to it one request at a time.
      c.limit_ = 1;
    }
    // The server holds to its cap: the next rise waits twice as long.
    if (c.rose_) c.hold_ = std::min<std::chrono::steady_clock::duration>(c.hold_ * 2, kLongestRetryAfter);
    c.rose_ = false;
    c.rise_at_ = std::chrono::steady_clock::now() + c.hold_;
    if (retry_after) {
      const auto wait = std::min<std::chrono::steady_clock::duration>(*retry_after, kLongestRetryAfter);
      // A shorter Retry-After never cuts short a longer one already noted.
      c.not_before_ = std::max(c.not_before_, std::chrono::steady_clock::now() + wait);
    }
    c.notify_locked();
  }
  // Called after the block above has ended, because release() locks the same mutex, which is not
  // recursive.
  release();
  return others;
}

void ConnectionPermit::release() {
  // A permit that was moved from or already let go has no cap, so its destructor changes no count.
  if (!cap_) return;
  ConnectionCap& c = *cap_;
  {
    std::lock_guard lock(c.mutex_);
    --c.holding_;
    if (served_) --c.serving_;
    c.notify_locked();
  }
  served_ = false;
  cap_.reset();
}

std::shared_ptr<ConnectionCap> ConnectionCap::make(std::size_t most, std::chrono::steady_clock::duration first_hold) {
  return std::shared_ptr<ConnectionCap>(new ConnectionCap(most, first_hold, watch_channel<std::uint64_t>(0)));
}

ConnectionCap::ConnectionCap(std::size_t most, std::chrono::steady_clock::duration first_hold,
                             std::pair<WatchSender<std::uint64_t>, WatchReceiver<std::uint64_t>> changes)
    : most_(std::max<std::size_t>(most, 1)),
      ceiling_(most_),
      limit_(most_),
      hold_(first_hold),
      changes_tx_(std::move(changes.first)),
      changes_rx_(std::move(changes.second)) {}

void ConnectionCap::notify_locked() { changes_tx_.send(++changes_); }

void ConnectionCap::forget_ticket(std::uint64_t ticket) {
  std::lock_guard lock(mutex_);
  const auto it = std::find(queue_.begin(), queue_.end(), ticket);
  if (it == queue_.end()) return;
  // Only a new front gains from a ticket that leaves, so the others are not woken for one further
  // back. A ticket that got its permit is already out of the queue and ends at the check above.
  const bool was_front = it == queue_.begin();
  queue_.erase(it);
  if (was_front) notify_locked();
}

std::optional<std::chrono::steady_clock::time_point> ConnectionCap::rise_locked(
    std::chrono::steady_clock::time_point now) {
  // An unserved permit still out may yet be refused, so its answer comes before any rise.
  if (holding_ > serving_ || serving_ < limit_ || limit_ >= most_) return std::nullopt;
  if (now < rise_at_) return rise_at_;
  ++limit_;
  // The ceiling moves along, or served() would clamp the limit back down.
  ceiling_ = std::max(ceiling_, limit_);
  rose_ = true;
  rise_at_ = now + hold_;
  return std::nullopt;
}

asio::awaitable<ConnectionPermit> ConnectionCap::acquire() {
  std::uint64_t ticket = 0;
  {
    std::lock_guard lock(mutex_);
    ticket = next_ticket_++;
    queue_.push_back(ticket);
  }
  // An acquire abandoned (its task aborted) leaves the line.
  struct InLine {
    ConnectionCap& cap;
    std::uint64_t ticket;
    ~InLine() { cap.forget_ticket(ticket); }
  } in_line{*this, ticket};
  for (;;) {
    std::optional<std::chrono::steady_clock::time_point> hold_until;
    std::optional<std::chrono::steady_clock::time_point> rise_at;
    std::uint64_t seen = 0;
    {
      std::lock_guard lock(mutex_);
      if (queue_.front() == ticket) {
        const auto now = std::chrono::steady_clock::now();
        // A rise that is due lifts limit_ here, and the next check then lets this same ticket
        // through in the same pass.
        if (holding_ >= limit_) rise_at = rise_locked(now);
        if (holding_ < limit_) {
          if (now >= not_before_) {
            queue_.pop_front();
            ++holding_;
            notify_locked();
            co_return ConnectionPermit(shared_from_this());
          }
          hold_until = not_before_;
        }
      }
      // Read under the same lock as the checks: a change made after the unlock already differs
      // from seen, so the wait returns at once instead of missing it.
      seen = changes_;
    }
    auto changed = [seen](std::uint64_t n) { return n != seen; };
    if (hold_until) {
      // The loop checks again after the sleep, as another refusal may have moved not_before_
      // further out.
      co_await sleep_until(*hold_until);
    } else if (rise_at) {
      using namespace asio::experimental::awaitable_operators;
      (void)co_await (sleep_until(*rise_at) || changes_rx_.wait_for_value(changed));
    } else {
      (void)co_await changes_rx_.wait_for_value(changed);
    }
  }
}

std::size_t ConnectionCap::limit() const {
  std::lock_guard lock(mutex_);
  return limit_;
}

std::size_t ConnectionCap::serving() const {
  std::lock_guard lock(mutex_);
  return serving_;
}

}  // namespace wendrill_core

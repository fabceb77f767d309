#pragma once
// Latest-value watch cells: the sender stores a value (also while no receiver exists) and
// wakes the receivers waiting for a change; a receiver reads the current value at any time
// and can wait until a value newer than the one it last saw arrives, or until the value
// is one it asks for. A waiter parks on the cell and is woken by the send itself: no timer
// looks for it.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include "runtime/wait_list.h"

namespace wendrill_core {

namespace runtime_detail {
template <class T>
struct WatchCore {
  explicit WatchCore(T v) : value(std::move(v)) {}
  std::mutex mu;
  T value;
  std::uint64_t version = 0;
  bool closed = false;
  std::size_t receivers = 0;
  WaitList waiters;
};

template <class T>
struct WatchSenderGuard {
  explicit WatchSenderGuard(std::shared_ptr<WatchCore<T>> c) : core(std::move(c)) {}
  ~WatchSenderGuard() {
    std::lock_guard lk(core->mu);
    core->closed = true;
    core->waiters.wake_all();
  }
  std::shared_ptr<WatchCore<T>> core;
};
}  // namespace runtime_detail

template <class T>
class WatchReceiver {
 public:
  explicit WatchReceiver(std::shared_ptr<runtime_detail::WatchCore<T>> core) : core_(std::move(core)) {
    std::lock_guard lk(core_->mu);
    ++core_->receivers;
    seen_ = core_->version;
  }
  WatchReceiver(const WatchReceiver& o) : WatchReceiver(o.core_) { seen_ = o.seen_; }
  WatchReceiver(WatchReceiver&& o) noexcept : core_(std::move(o.core_)), seen_(o.seen_) {}
  WatchReceiver& operator=(const WatchReceiver& o) {
    if (this != &o) {
      WatchReceiver copy(o);
      std::swap(core_, copy.core_);
      seen_ = o.seen_;
    }
    return *this;
  }
  ~WatchReceiver() {
    if (!core_) return;
    std::lock_guard lk(core_->mu);
    --core_->receivers;
  }

  // The current value; does not count as seeing it.
  T borrow() const {
    std::lock_guard lk(core_->mu);
    return core_->value;
  }
  T borrow_and_update() {
    std::lock_guard lk(core_->mu);
    seen_ = core_->version;
    return core_->value;
  }
  bool has_changed() const {
    std::lock_guard lk(core_->mu);
    return core_->version != seen_;
  }
  // Waits until the current value satisfies `pred` (at once when it already does); false
  // when every sender is gone first. It neither reads nor moves what this receiver has
  // seen, so any number of coroutines may wait on one (shared, const) receiver at a time.
  // `pred` runs under the cell's lock on every send while the wait lasts.
  template <class Pred>
  asio::awaitable<bool> wait_for_value(Pred pred) const {
    auto core = core_;
    for (;;) {
      {
        std::lock_guard lk(core->mu);
        if (pred(std::as_const(core->value))) co_return true;
        if (core->closed) co_return false;
      }
      co_await runtime_detail::park(core, core->mu, core->waiters,
                                    [&] { return core->closed || pred(std::as_const(core->value)); });
    }
  }

  // Waits until a value newer than the last seen one is stored and marks it seen; false
  // when every sender is gone without a newer value.
  asio::awaitable<bool> changed() {
    auto core = core_;
    for (;;) {
      {
        std::lock_guard lk(core->mu);
        if (core->version != seen_) {
          seen_ = core->version;
          co_return true;
        }
        if (core->closed) co_return false;
      }
      co_await runtime_detail::park(core, core->mu, core->waiters,
                                    [&] { return core->closed || core->version != seen_; });
    }
  }

 private:
  std::shared_ptr<runtime_detail::WatchCore<T>> core_;
  std::uint64_t seen_ = 0;
};

template <class T>
class WatchSender {
 public:
  explicit WatchSender(std::shared_ptr<runtime_detail::WatchCore<T>> core)
      : guard_(std::make_shared<runtime_detail::WatchSenderGuard<T>>(std::move(core))) {}

  // Stores the value, whether or not anyone listens, and wakes the waiting receivers.
  void send(T value) const {
    auto& c = *guard_->core;
    std::lock_guard lk(c.mu);
    c.value = std::move(value);
    ++c.version;
    c.waiters.wake_all();
  }
  T borrow() const {
    std::lock_guard lk(guard_->core->mu);
    return guard_->core->value;
  }
  WatchReceiver<T> subscribe() const { return WatchReceiver<T>(guard_->core); }
  std::size_t receiver_count() const {
    std::lock_guard lk(guard_->core->mu);
    return guard_->core->receivers;
  }
  // Coroutines parked on the cell (in changed() or wait_for_value()).
  std::size_t waiting() const {
    std::lock_guard lk(guard_->core->mu);
    return guard_->core->waiters.size();
  }

 private:
  std::shared_ptr<runtime_detail::WatchSenderGuard<T>> guard_;
};

// A new cell holding `initial`, and its first receiver.
template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch_channel(T initial) {
  auto core = std::make_shared<runtime_detail::WatchCore<T>>(std::move(initial));
  WatchReceiver<T> rx(core);
  return {WatchSender<T>(std::move(core)), std::move(rx)};
}

}  // namespace wendrill_core

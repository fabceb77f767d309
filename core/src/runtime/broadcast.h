#pragma once
// A bounded broadcast channel: every receiver gets every event sent after it subscribed,
// in sending order. Sending never waits: with no receiver the event is dropped, and a
// receiver that falls more than `capacity` events behind loses the oldest ones and is
// told how many on its next receive. The channel closes when the last sender is gone;
// receivers still get what is buffered, then learn that it is closed.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "runtime/wait_list.h"

namespace wendrill_core {

inline constexpr std::size_t kBroadcastCapacity = 256;

// The result of one receive: an event, a report of lost events, or the end.
template <class T>
struct BroadcastRecv {
  enum class Kind : std::uint8_t { Value, Lagged, Closed };
  Kind kind = Kind::Closed;
  std::optional<T> value;
  std::uint64_t lost = 0;  // for Lagged

  bool is_value() const { return kind == Kind::Value; }
  bool is_lagged() const { return kind == Kind::Lagged; }
  bool is_closed() const { return kind == Kind::Closed; }
};

namespace runtime_detail {
template <class T>
struct BroadcastCore {
  explicit BroadcastCore(std::size_t cap) : ring(cap) {}
  std::mutex mu;
  std::vector<std::optional<T>> ring;
  std::uint64_t next = 0;  // sequence number of the next event
  std::size_t receivers = 0;
  bool closed = false;
  WaitList waiters;

  std::uint64_t oldest() const { return next > ring.size() ? next - ring.size() : 0; }
};

template <class T>
struct BroadcastSenderGuard {
  explicit BroadcastSenderGuard(std::shared_ptr<BroadcastCore<T>> c) : core(std::move(c)) {}
  ~BroadcastSenderGuard() {
    std::lock_guard lk(core->mu);
    core->closed = true;
    core->waiters.wake_all();
  }
  std::shared_ptr<BroadcastCore<T>> core;
};
}  // namespace runtime_detail

template <class T>
class BroadcastReceiver;

template <class T>
class BroadcastSender {
 public:
  // Sends to every current receiver; returns how many there were (0: dropped).
  std::size_t send(T value) const {
    auto& c = *guard_->core;
    std::lock_guard lk(c.mu);
    if (c.receivers == 0) return 0;
    c.ring[c.next % c.ring.size()] = std::move(value);
    ++c.next;
    c.waiters.wake_all();
    return c.receivers;
  }
  BroadcastReceiver<T> subscribe() const { return BroadcastReceiver<T>(guard_->core); }
  std::size_t receiver_count() const {
    std::lock_guard lk(guard_->core->mu);
    return guard_->core->receivers;
  }

 private:
  template <class U>
  friend std::pair<BroadcastSender<U>, BroadcastReceiver<U>> broadcast_channel(std::size_t);
  explicit BroadcastSender(std::shared_ptr<runtime_detail::BroadcastSenderGuard<T>> g) : guard_(std::move(g)) {}
  std::shared_ptr<runtime_detail::BroadcastSenderGuard<T>> guard_;
};

template <class T>
class BroadcastReceiver {
 public:
  explicit BroadcastReceiver(std::shared_ptr<runtime_detail::BroadcastCore<T>> core) : core_(std::move(core)) {
    std::lock_guard lk(core_->mu);
    ++core_->receivers;
    cursor_ = core_->next;
  }
  BroadcastReceiver(BroadcastReceiver&& o) noexcept : core_(std::move(o.core_)), cursor_(o.cursor_) {}
  BroadcastReceiver& operator=(BroadcastReceiver&& o) noexcept {
    if (this != &o) {
      drop();
      core_ = std::move(o.core_);
      cursor_ = o.cursor_;
    }
    return *this;
  }
  BroadcastReceiver(const BroadcastReceiver&) = delete;
  BroadcastReceiver& operator=(const BroadcastReceiver&) = delete;
  ~BroadcastReceiver() { drop(); }

  // Waits for the next event. Only one coroutine may receive on a receiver at a time.
  asio::awaitable<BroadcastRecv<T>> recv() {
    auto core = core_;
    for (;;) {
      {
        std::lock_guard lk(core->mu);
        if (auto r = take_locked()) co_return std::move(*r);
      }
      co_await runtime_detail::park(core, core->mu, core->waiters,
                                    [&] { return core->closed || core->next != cursor_; });
    }
  }

  // The next event when one is ready; none when nothing is (Closed once it has ended).
  std::optional<BroadcastRecv<T>> try_recv() {
    std::lock_guard lk(core_->mu);
    return take_locked();
  }

 private:
  std::optional<BroadcastRecv<T>> take_locked() {
    auto& c = *core_;
    BroadcastRecv<T> r;
    if (cursor_ < c.oldest()) {
      r.kind = BroadcastRecv<T>::Kind::Lagged;
      r.lost = c.oldest() - cursor_;
      cursor_ = c.oldest();
      return r;
    }
    if (cursor_ < c.next) {
      r.kind = BroadcastRecv<T>::Kind::Value;
      r.value = *c.ring[cursor_ % c.ring.size()];
      ++cursor_;
      return r;
    }
    if (c.closed) return r;
    return std::nullopt;
  }

  void drop() {
    if (!core_) return;
    std::lock_guard lk(core_->mu);
    --core_->receivers;
    core_.reset();
  }

  std::shared_ptr<runtime_detail::BroadcastCore<T>> core_;
  std::uint64_t cursor_ = 0;
};

// A new channel and its first receiver.
template <class T>
std::pair<BroadcastSender<T>, BroadcastReceiver<T>> broadcast_channel(std::size_t capacity = kBroadcastCapacity) {
  auto core = std::make_shared<runtime_detail::BroadcastCore<T>>(capacity ? capacity : 1);
  BroadcastReceiver<T> rx(core);
  BroadcastSender<T> tx(std::make_shared<runtime_detail::BroadcastSenderGuard<T>>(std::move(core)));
  return {std::move(tx), std::move(rx)};
}

}  // namespace wendrill_core

#pragma once
// The waiting machinery shared by the runtime's primitives.
//
// A primitive keeps its state behind a plain mutex and a list of parked waiters. A
// coroutine parks itself with `park`; whoever changes the state unlinks waiters under the
// mutex and completes them, which posts the resumption to the waiter's own executor (its
// task's strand), so waking is safe from any thread, including non-runtime threads such
// as the HTTP thread. A parked waiter leaves the list when its task is cancelled (abort, or
// the losing side of a select) or when its deadline passes; the one who unlinks a waiter
// is the one who completes it, so a wake and a cancel never both take effect.
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

namespace wendrill_core {
namespace asio = boost::asio;

namespace runtime_detail {

struct Waiter {
  asio::any_completion_handler<void(boost::system::error_code)> handler;
  asio::any_io_executor executor;  // the waiting task's, where it resumes
  std::optional<asio::steady_timer> deadline;
  // What the waker handed over (e.g. a granted permit); guarded by the owner's mutex.
  std::uint64_t token = 0;
  bool linked = false;
  std::list<std::shared_ptr<Waiter>>::iterator pos;
};

using WaiterPtr = std::shared_ptr<Waiter>;

// Resumes a waiter that has been unlinked (or never linked). Call under the owner's mutex.
inline void complete(const WaiterPtr& w, boost::system::error_code ec) {
  // The handler stays in the waiter until it runs: a lambda holding it would be copyable
  // through a too-greedy converting constructor of any_completion_handler.
  asio::post(w->executor, [w, ec] {
    auto handler = std::move(w->handler);
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) slot.clear();
    if (w->deadline) w->deadline->cancel();
    std::move(handler)(ec);
  });
}

// Parked waiters of one primitive, in arrival order. Guarded by the owner's mutex.
class WaitList {
 public:
  WaitList() = default;
  WaitList(const WaitList&) = delete;
  WaitList& operator=(const WaitList&) = delete;

  bool empty() const { return list_.empty(); }
  std::size_t size() const { return list_.size(); }

  void push(const WaiterPtr& w) {
    w->pos = list_.insert(list_.end(), w);
    w->linked = true;
  }
  // Unlinks w when it is still parked; true when this call unlinked it.
  bool remove(const WaiterPtr& w) {
    if (!w->linked) return false;
    list_.erase(w->pos);
    w->linked = false;
    return true;
  }
  WaiterPtr pop_front() {
    WaiterPtr w = std::move(list_.front());
    list_.pop_front();
    w->linked = false;
    return w;
  }
  // Wakes the first waiter with `token`; false when nobody waits.
  bool wake_one(std::uint64_t token = 0) {
    if (list_.empty()) return false;
    WaiterPtr w = pop_front();
    w->token = token;
    complete(w, {});
    return true;
  }
  void wake_all(std::uint64_t token = 0) {
    while (wake_one(token)) {
    }
  }

 private:
  std::list<WaiterPtr> list_;
};

// Parks the calling coroutine on `list` unless `ready()` (evaluated under `mu`) is true.
// Returns the waker's token, or none when the deadline passed first. Throws
// operation_aborted when the task is cancelled. `keep` holds the owner of `mu` and `list`
// alive while anything may still touch them.
template <class Ready>
asio::awaitable<std::optional<std::uint64_t>> park(
    std::shared_ptr<void> keep, std::mutex& mu, WaitList& list, Ready ready,
    std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt) {
  auto w = std::make_shared<Waiter>();
  boost::system::error_code ec;
  std::mutex* pmu = &mu;
  WaitList* plist = &list;
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  // Named: GCC 12 destroys closure temporaries of a co_await expression twice when the
  // awaited operation throws.
  auto initiate = [&](auto handler) {
    auto ex = asio::get_associated_executor(handler);
    std::lock_guard lk(*pmu);
    w->executor = ex;
    // Built then swapped in: the move assignment of any_completion_handler in this
    // Asio release recurses.
    asio::any_completion_handler<void(boost::system::error_code)> erased(std::move(handler));
    w->handler.swap(erased);
    // The erased handler took over the caller's slot and offers its own in its place.
    auto slot = w->handler.get_cancellation_slot();
    if (ready()) {
      complete(w, {});
      return;
    }
    plist->push(w);
    if (slot.is_connected()) {
      slot.assign([keep, w, pmu, plist](asio::cancellation_type) {
        std::lock_guard lk2(*pmu);
        if (plist->remove(w)) complete(w, asio::error::operation_aborted);
      });
    }
    if (deadline) {
      w->deadline.emplace(ex, *deadline);
      w->deadline->async_wait([keep, w, pmu, plist](boost::system::error_code e) {
        if (e) return;
        std::lock_guard lk2(*pmu);
        if (plist->remove(w)) complete(w, asio::error::timed_out);
      });
    }
  };
  co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(initiate, token);
  if (ec == asio::error::timed_out) co_return std::nullopt;
  if (ec) throw boost::system::system_error(ec);
  co_return w->token;
}

}  // namespace runtime_detail
}  // namespace wendrill_core

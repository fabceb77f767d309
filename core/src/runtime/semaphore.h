#pragma once
// A counting semaphore with first-come, first-served hand-over of permits, and an async
// mutex built on it. Both are cheap handles: copies share one semaphore.
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>

#include "runtime/wait_list.h"

namespace wendrill_core {

namespace runtime_detail {
struct SemaphoreCore {
  std::mutex mu;
  std::size_t permits = 0;
  bool closed = false;
  WaitList waiters;

  void release(std::size_t n);
};
}  // namespace runtime_detail

// One permit; returned to the semaphore when destroyed.
class SemaphorePermit {
 public:
  SemaphorePermit() = default;
  explicit SemaphorePermit(std::shared_ptr<runtime_detail::SemaphoreCore> core) : core_(std::move(core)) {}
  SemaphorePermit(SemaphorePermit&& o) noexcept = default;
  SemaphorePermit& operator=(SemaphorePermit&& o) noexcept {
    if (this != &o) {
      release();
      core_ = std::move(o.core_);
    }
    return *this;
  }
  SemaphorePermit(const SemaphorePermit&) = delete;
  SemaphorePermit& operator=(const SemaphorePermit&) = delete;
  ~SemaphorePermit() { release(); }

  bool held() const { return core_ != nullptr; }
  void release() {
    if (auto c = std::move(core_)) c->release(1);
  }
  // Drops the permit without giving it back.
  void forget() { core_.reset(); }

 private:
  std::shared_ptr<runtime_detail::SemaphoreCore> core_;
};

class Semaphore {
 public:
  explicit Semaphore(std::size_t permits);

  // Waits for a permit; waiters are served in arrival order. None when the semaphore is
  // closed (before or while waiting).
  asio::awaitable<std::optional<SemaphorePermit>> acquire() const;
  std::optional<SemaphorePermit> try_acquire() const;
  std::size_t available_permits() const;
  void add_permits(std::size_t n) const;
  // Refuses every waiting and later acquire; permits already held stay valid.
  void close() const;
  bool is_closed() const;
  // Coroutines parked in acquire().
  std::size_t waiting() const;

 private:
  std::shared_ptr<runtime_detail::SemaphoreCore> core_;
};

using AsyncLock = SemaphorePermit;

// A mutex whose lock is awaited instead of blocking a thread; for locks held across waits.
class AsyncMutex {
 public:
  AsyncMutex() : sem_(1) {}
  asio::awaitable<AsyncLock> lock() const;
  std::optional<AsyncLock> try_lock() const { return sem_.try_acquire(); }

 private:
  Semaphore sem_;
};

}  // namespace wendrill_core

/*
 * A permit counter and a queue of parked coroutines share one mutex. A release serves the queue
 * first, and only what is left stays in the counter for later acquires. The token a waiter is
 * woken with tells it the result: 1 carries a permit, 0 means the semaphore was closed.
 */
#include "runtime/semaphore.h"

namespace wendrill_core {
namespace runtime_detail {

void SemaphoreCore::release(std::size_t n) {
  std::lock_guard lk(mu);
  permits += n;
  // With permits at 0, two waiters and n = 3, both are woken and 1 permit stays in the counter.
  while (permits > 0 && !waiters.empty()) {
    --permits;
    waiters.wake_one(1);
  }
}

}  // namespace runtime_detail

Semaphore::Semaphore(std::size_t permits) : core_(std::make_shared<runtime_detail::SemaphoreCore>()) {
  core_->permits = permits;
}

asio::awaitable<std::optional<SemaphorePermit>> Semaphore::acquire() const {
  auto core = core_;
  {
    std::lock_guard lk(core->mu);
    if (core->closed) co_return std::nullopt;
    // A free permit is never taken past parked waiters, which keeps arrival order.
    if (core->permits > 0 && core->waiters.empty()) {
      --core->permits;
      co_return SemaphorePermit(core);
    }
  }
  bool taken = false;  // a permit freed between the fast path and parking
  auto token = co_await runtime_detail::park(core, core->mu, core->waiters, [&] {
    if (core->closed) return true;
    if (core->permits > 0 && core->waiters.empty()) {
      --core->permits;
      taken = true;
      return true;
    }
    return false;
  });
  // The count was already lowered, by the lambda or by release(), so the permit is only wrapped
  // here.
  if (taken || (token && *token == 1)) co_return SemaphorePermit(core);
  co_return std::nullopt;
}

std::optional<SemaphorePermit> Semaphore::try_acquire() const {
  std::lock_guard lk(core_->mu);
  if (core_->closed || core_->permits == 0 || !core_->waiters.empty()) return std::nullopt;
  --core_->permits;
  return SemaphorePermit(core_);
}

std::size_t Semaphore::available_permits() const {
  std::lock_guard lk(core_->mu);
  return core_->permits;
}

void Semaphore::add_permits(std::size_t n) const { core_->release(n); }

void Semaphore::close() const {
  std::lock_guard lk(core_->mu);
  core_->closed = true;
  core_->waiters.wake_all(0);
}

bool Semaphore::is_closed() const {
  std::lock_guard lk(core_->mu);
  return core_->closed;
}

std::size_t Semaphore::waiting() const {
  std::lock_guard lk(core_->mu);
  return core_->waiters.size();
}

asio::awaitable<AsyncLock> AsyncMutex::lock() const {
  auto p = co_await sem_.acquire();
  co_return std::move(*p);  // never closed
}

}  // namespace wendrill_core

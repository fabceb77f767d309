#pragma once
// Running a blocking function on the blocking pool from a task and awaiting its result.
// An aborted waiter stops waiting at once; the function still runs to its end and its
// result is dropped.
#include <boost/asio/post.hpp>

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "runtime/runtime.h"
#include "runtime/wait_list.h"

namespace wendrill_core {

namespace runtime_detail {
template <class R>
struct BlockingState {
  using Value = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
  std::mutex mu;
  WaitList waiters;
  bool done = false;
  std::optional<Value> value;
  std::exception_ptr error;
};
}  // namespace runtime_detail

template <class F, class R = std::invoke_result_t<F&>>
asio::awaitable<R> run_blocking(BlockingPool& pool, F f) {
  auto st = std::make_shared<runtime_detail::BlockingState<R>>();
  asio::post(pool.executor(), [st, f = std::move(f)]() mutable {
    std::optional<typename runtime_detail::BlockingState<R>::Value> v;
    std::exception_ptr err;
    try {
      if constexpr (std::is_void_v<R>) {
        f();
        v.emplace();
      } else {
        v.emplace(f());
      }
    } catch (...) {
      err = std::current_exception();
    }
    std::lock_guard lk(st->mu);
    st->value = std::move(v);
    st->error = err;
    st->done = true;
    st->waiters.wake_all();
  });
  co_await runtime_detail::park(st, st->mu, st->waiters, [&] { return st->done; });
  std::lock_guard lk(st->mu);
  if (st->error) std::rethrow_exception(st->error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*st->value);
}

template <class F>
auto run_blocking(const RuntimeHandle& rt, F f) {
  return run_blocking(rt.blocking(), std::move(f));
}

}  // namespace wendrill_core

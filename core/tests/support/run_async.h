#pragma once
// Runs a coroutine as a runtime task from a test and returns its value, failing instead of
// hanging when it takes longer than the limit.
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <chrono>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "runtime/runtime.h"
#include "runtime/task.h"
#include "runtime/timer.h"

namespace wendrill_test {

template <class T>
T run_async(wendrill_core::Runtime& rt, boost::asio::awaitable<T> body,
            std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto guarded = [](boost::asio::awaitable<T> b, std::chrono::milliseconds l) -> boost::asio::awaitable<T> {
    auto sleeper = wendrill_core::sleep_for(l);
    auto r = co_await (std::move(b) || std::move(sleeper));
    if (r.index() == 1) throw std::runtime_error("test step timed out");
    if constexpr (!std::is_void_v<T>) co_return std::move(std::get<0>(r));
  };
  return wendrill_core::block_on(rt.io(), guarded(std::move(body), limit));
}

}  // namespace wendrill_test

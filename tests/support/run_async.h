#pragma once
// Runs a coroutine as a runtime task from a test and returns its value, failing instead of
// hanging when it takes longer than the limit. The race against the timer is compiled once,
// in run_async.cpp; the typed form only moves the value out.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <type_traits>
#include <utility>

#include "runtime/runtime.h"

namespace wendrill_test {

// Runs `body` on the runtime and waits for it; throws std::runtime_error("test step timed
// out") when `limit` passes first, and passes on what the body throws.
void run_async(wendrill_core::Runtime& rt, boost::asio::awaitable<void> body,
               std::chrono::milliseconds limit = std::chrono::seconds(20));

template <class T>
requires(!std::is_void_v<T>) T run_async(wendrill_core::Runtime& rt, boost::asio::awaitable<T> body,
                                         std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  std::optional<T> out;
  auto keep = [](boost::asio::awaitable<T> b, std::optional<T>& into) -> boost::asio::awaitable<void> {
    into.emplace(co_await std::move(b));
  };
  run_async(rt, keep(std::move(body), out), limit);
  return std::move(*out);
}

}  // namespace wendrill_test

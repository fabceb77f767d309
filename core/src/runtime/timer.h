#pragma once
// Sleeping inside a task; the sleep ends early, by exception, when the task is aborted.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>

namespace wendrill_core {
namespace asio = boost::asio;

inline asio::awaitable<void> sleep_until(std::chrono::steady_clock::time_point when) {
  asio::steady_timer t(co_await asio::this_coro::executor, when);
  co_await t.async_wait(asio::use_awaitable);
}

inline asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  co_await sleep_until(std::chrono::steady_clock::now() + d);
}

}  // namespace wendrill_core

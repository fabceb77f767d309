/*
 * Races a coroutine against a timer on the runtime and blocks the calling thread until the race is
 * over.
 */
#include "support/run_async.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <stdexcept>

#include "runtime/task.h"
#include "runtime/timer.h"

namespace wendrill_test {

namespace {

boost::asio::awaitable<void> guarded(boost::asio::awaitable<void> body, std::chrono::milliseconds limit) {
  using namespace boost::asio::experimental::awaitable_operators;
  // The losing side is cancelled and waited for, so a body that ignores cancellation holds the
  // test past the limit.
  auto r = co_await (std::move(body) || wendrill_core::sleep_for(limit));
  if (r.index() == 1) throw std::runtime_error("test step timed out");
}

}  // namespace

void run_async(wendrill_core::Runtime& rt, boost::asio::awaitable<void> body, std::chrono::milliseconds limit) {
  wendrill_core::block_on(rt.io(), guarded(std::move(body), limit));
}

}  // namespace wendrill_test

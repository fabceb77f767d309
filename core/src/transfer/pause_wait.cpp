/*
 * Parks a transfer on its job's pause and cancel flags, racing a wait on each so that whichever
 * changes first wakes it.
 */
#include "transfer/pause_wait.h"

#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace wendrill_core {

namespace asio = boost::asio;

asio::awaitable<CoreResult<void>> wait_while_paused(const WatchReceiver<bool>& pause,
                                                    const WatchReceiver<bool>& cancel) {
  using namespace asio::experimental::awaitable_operators;
  for (;;) {
    // Cancel is read before pause, so a job that is both ends instead of waiting. After a wake the
    // loop reads both flags afresh, since a resume may already have been followed by another
    // pause.
    if (cancel.borrow()) co_return fail(CoreError::cancelled());
    if (!pause.borrow()) co_return CoreResult<void>{};
    auto resumed = pause.wait_for_value([](bool paused) { return !paused; });
    auto cancelled = cancel.wait_for_value([](bool c) { return c; });
    const auto woke = co_await (std::move(resumed) || std::move(cancelled));
    // Either wait reports false only when the cell's senders are gone.
    const bool flags_gone = std::visit([](bool met) { return !met; }, woke);
    // Without this exit, a wait on a cell with no senders would keep returning at once and the
    // loop would spin.
    if (flags_gone) co_return fail(CoreError::cancelled());
  }
}

asio::awaitable<void> wait_until_stopped(const WatchReceiver<bool>& pause, const WatchReceiver<bool>& cancel) {
  using namespace asio::experimental::awaitable_operators;
  if (pause.borrow() || cancel.borrow()) co_return;
  auto paused = pause.wait_for_value([](bool p) { return p; });
  auto cancelled = cancel.wait_for_value([](bool c) { return c; });
  (void)co_await (std::move(paused) || std::move(cancelled));
}

}  // namespace wendrill_core

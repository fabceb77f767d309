// The pause wait of a transfer: parked on the job's flags, woken by their change.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "transfer/pause_wait.h"
#include "runtime/task.h"
#include "runtime/watch.h"

namespace wendrill_core {
namespace {

// Runs what is ready on a context nobody else drives: no time passes for it, so a timer
// that has not expired yet never runs here.
void run_ready(asio::io_context& io) {
  io.restart();
  io.poll();
}

asio::awaitable<void> wait_paused(const WatchReceiver<bool>* pause, const WatchReceiver<bool>* cancel,
                                  std::shared_ptr<std::optional<CoreResult<void>>> out) {
  out->emplace(co_await wait_while_paused(*pause, *cancel));
}

enum class Then { Nothing, Resume, Cancel, DropFlags };

struct PauseWaitCase {
  const char* name;
  bool paused;
  bool cancelled;
  Then then;
  bool ends_ok;
};

class PauseWait : public ::testing::TestWithParam<PauseWaitCase> {};

// A paused wait parks on both flags and the flag's change itself ends it, whichever way.
TEST_P(PauseWait, EndsTheMomentAFlagSaysSo) {
  const auto c = GetParam();
  asio::io_context io;
  auto pause = std::make_optional(watch_channel<bool>(c.paused));
  auto cancel = std::make_optional(watch_channel<bool>(c.cancelled));
  const WatchReceiver<bool> pause_rx = pause->second;
  const WatchReceiver<bool> cancel_rx = cancel->second;
  auto out = std::make_shared<std::optional<CoreResult<void>>>();
  spawn(io, wait_paused(&pause_rx, &cancel_rx, out));
  run_ready(io);
  if (c.then != Then::Nothing) {
    ASSERT_FALSE(out->has_value()) << "a paused transfer goes on only when a flag changes";
    EXPECT_EQ(pause->first.waiting(), 1u);
    EXPECT_EQ(cancel->first.waiting(), 1u);
    pause->first.send(true);  // the pause again: no reason to go on
    run_ready(io);
    ASSERT_FALSE(out->has_value());
    if (c.then == Then::Resume) pause->first.send(false);
    if (c.then == Then::Cancel) cancel->first.send(true);
    if (c.then == Then::DropFlags) {
      pause.reset();
      cancel.reset();
    }
    run_ready(io);
  }
  ASSERT_TRUE(out->has_value());
  EXPECT_EQ((*out)->ok(), c.ends_ok);
  if (!c.ends_ok) {
    EXPECT_EQ((*out)->error().kind(), CoreError::Kind::Cancelled);
  }
  if (pause) {
    EXPECT_EQ(pause->first.waiting(), 0u) << "the losing wait is withdrawn";
    EXPECT_EQ(cancel->first.waiting(), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, PauseWait,
                         ::testing::Values(PauseWaitCase{"NotPaused", false, false, Then::Nothing, true},
                                           PauseWaitCase{"AlreadyCancelled", true, true, Then::Nothing, false},
                                           PauseWaitCase{"Resumed", true, false, Then::Resume, true},
                                           PauseWaitCase{"CancelledWhilePaused", true, false, Then::Cancel, false},
                                           PauseWaitCase{"FlagsGone", true, false, Then::DropFlags, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace wendrill_core

// The run of transfers every download path uses.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "transfer/transfer_run.h"
#include "runtime/task.h"
#include "runtime/timer.h"
#include "runtime/watch.h"
#include "support/engine_harness.h"
#include "support/eventually.h"

namespace wendrill_core {
namespace {

using namespace std::chrono_literals;
using wendrill_test::EngineHarness;
using wendrill_test::eventually;

// A worker that waits for its gate to open, then ends as it was told.
enum class Ending { Done, Fails, Throws, Sleeps };

asio::awaitable<CoreResult<void>> gated_worker(WatchReceiver<bool> gate, Ending ending, std::string text,
                                               std::shared_ptr<std::atomic<bool>> unwound) {
  struct Unwound {
    std::shared_ptr<std::atomic<bool>> flag;
    ~Unwound() {
      if (flag) flag->store(true);
    }
  } mark{std::move(unwound)};
  (void)co_await gate.wait_for_value([](bool open) { return open; });
  if (ending == Ending::Fails) co_return fail(CoreError::other(text));
  if (ending == Ending::Throws) throw std::runtime_error(text);
  if (ending == Ending::Sleeps) co_await sleep_for(60s);
  co_return CoreResult<void>{};
}

// A worker parked in a race of two waits, as a range waiting for its head races the
// job's flags: the gate stays open, so only an abort ends it.
asio::awaitable<CoreResult<void>> racing_worker(WatchReceiver<bool> gate) {
  using namespace asio::experimental::awaitable_operators;
  const auto closed = [](bool open) { return !open; };
  auto timed = sleep_for(60s);
  auto gated = gate.wait_for_value(closed);
  (void)co_await (std::move(timed) || std::move(gated));
  co_return CoreResult<void>{};
}

// Runs a monitor body on the engine's runtime; fails the test instead of hanging.
template <class T>
T run_monitor(EngineHarness& h, asio::awaitable<T> body) {
  using namespace asio::experimental::awaitable_operators;
  auto guarded = [](asio::awaitable<T> b) -> asio::awaitable<T> {
    auto r = co_await (std::move(b) || sleep_for(20s));
    if (r.index() == 1) throw std::runtime_error("the monitor did not see the run end");
    co_return std::move(std::get<0>(r));
  };
  return block_on(h.runtime(), guarded(std::move(body)));
}

struct Seen {
  bool failed_before = false;    // before any worker ended
  bool failed_at_first = false;  // once the earliest failure came
  std::optional<CoreError> failure;
  bool aborted = false;
  std::size_t worker_wakes = 0;
};

// Four workers end one by one in the order the gates open: the failures keep the
// worker they came from, the earliest is known at once, the run's failure is the
// lowest-numbered one, and the monitor is woken by each end.
asio::awaitable<Seen> failures_in_order(JobServices services) {
  TransferRun run(services, "transfer task failed: ");
  std::vector<std::pair<WatchSender<bool>, WatchReceiver<bool>>> gates;
  for (int i = 0; i < 4; ++i) gates.push_back(watch_channel<bool>(false));
  run.start(gated_worker(gates[0].second, Ending::Done, "", nullptr));
  run.start(gated_worker(gates[1].second, Ending::Throws, "boom", nullptr));
  run.start(gated_worker(gates[2].second, Ending::Fails, "later", nullptr));
  run.start(gated_worker(gates[3].second, Ending::Fails, "earliest", nullptr));
  auto [pause_tx, pause] = watch_channel<bool>(false);
  auto [cancel_tx, cancel] = watch_channel<bool>(false);
  Seen seen;
  seen.failed_before = run.any_failed();
  for (const std::size_t next : {3u, 2u, 1u, 0u}) {
    EXPECT_FALSE(run.all_ended());
    gates[next].first.send(true);
    // Ticks may come in between; the worker's end wakes the monitor in any case.
    for (;;) {
      const RunWake woke = co_await run.wait(pause, cancel);
      if (woke == RunWake::Workers) break;
      (void)run.tick_due();
    }
    ++seen.worker_wakes;
    if (next == 3) seen.failed_at_first = run.any_failed();
    while (!run.all_ended() && next == 0) (void)co_await run.wait(pause, cancel);
  }
  seen.failure = run.failure();
  seen.aborted = run.aborted();
  co_return seen;
}

TEST(TransferRun, KeepsEachWorkersFailureAndTellsWhenTheLastEnded) {
  EngineHarness h;
  const Seen seen = run_monitor(h, failures_in_order(JobServices(h.engine())));
  EXPECT_EQ(seen.worker_wakes, 4u);
  EXPECT_FALSE(seen.failed_before);
  EXPECT_TRUE(seen.failed_at_first) << "the earliest failure was not known at once";
  ASSERT_TRUE(seen.failure);
  EXPECT_EQ(error_message(*seen.failure), "transfer task failed: boom");
  EXPECT_FALSE(seen.aborted);
}

// A flag change wakes the monitor, and so does the tick when nothing else happens.
asio::awaitable<std::vector<RunWake>> wakes_of_an_idle_run(JobServices services) {
  TransferRun run(services, "transfer task failed: ");
  auto [gate_tx, gate] = watch_channel<bool>(false);
  run.start(gated_worker(gate, Ending::Done, "", nullptr));
  auto [pause_tx, pause] = watch_channel<bool>(false);
  auto [cancel_tx, cancel] = watch_channel<bool>(false);
  std::vector<RunWake> wakes;
  EXPECT_TRUE(run.tick_due()) << "the first look is a tick";
  EXPECT_FALSE(run.tick_due());
  for (;;) {
    const RunWake woke = co_await run.wait(pause, cancel);
    wakes.push_back(woke);
    if (woke != RunWake::Tick) break;
    EXPECT_TRUE(run.tick_due());
    if (wakes.size() == 2) pause_tx.send(true);
  }
  EXPECT_TRUE(pause.borrow());
  cancel_tx.send(true);
  wakes.push_back(co_await run.wait(pause, cancel));
  gate_tx.send(true);
  while (!run.all_ended()) (void)co_await run.wait(pause, cancel);
  co_return wakes;
}

TEST(TransferRun, WakesTheMonitorOnTicksAndOnFlagChanges) {
  EngineHarness h;
  const auto wakes = run_monitor(h, wakes_of_an_idle_run(JobServices(h.engine())));
  EXPECT_EQ(wakes, (std::vector<RunWake>{RunWake::Tick, RunWake::Tick, RunWake::Pause, RunWake::Cancel}));
}

// Abort-and-join ends every worker before it returns, and counts them out, a worker
// aborted in the middle of a race too; dropping a run aborts the workers it still has.
asio::awaitable<bool> abort_and_drop(JobServices services, std::shared_ptr<std::atomic<bool>> joined_unwound,
                                     std::shared_ptr<std::atomic<bool>> dropped_unwound) {
  auto [open_tx, open] = watch_channel<bool>(true);
  bool aborted = false;
  {
    TransferRun run(services, "transfer task failed: ");
    run.start(gated_worker(open, Ending::Sleeps, "", joined_unwound));
    run.start(gated_worker(open, Ending::Sleeps, "", nullptr));
    run.start(racing_worker(open));
    co_await sleep_for(10ms);
    while (open_tx.waiting() == 0) co_await sleep_for(1ms);  // the race is under way
    co_await run.abort_and_join();
    EXPECT_TRUE(joined_unwound->load());
    EXPECT_TRUE(run.all_ended());
    aborted = run.aborted();
    EXPECT_FALSE(run.failure()) << "an abort is no failure";
    EXPECT_FALSE(run.any_failed()) << "an abort is no failure";
  }
  {
    TransferRun dropped(services, "transfer task failed: ");
    dropped.start(gated_worker(open, Ending::Sleeps, "", dropped_unwound));
  }
  co_return aborted;
}

TEST(TransferRun, AbortsAndJoinsOnRequestAndAbortsWhenDropped) {
  EngineHarness h;
  auto joined = std::make_shared<std::atomic<bool>>(false);
  auto dropped = std::make_shared<std::atomic<bool>>(false);
  EXPECT_TRUE(run_monitor(h, abort_and_drop(JobServices(h.engine()), joined, dropped)));
  EXPECT_TRUE(eventually([&] { return dropped->load(); }, 10s)) << "a dropped run left its worker running";
}

}  // namespace
}  // namespace wendrill_core

// The one monitor loop of a download run: what a failure does to the others.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "transfer/run_monitor.h"
#include "runtime/task.h"
#include "runtime/timer.h"
#include "runtime/watch.h"
#include "support/engine_harness.h"

namespace wendrill_core {
namespace {

using namespace std::chrono_literals;
using wendrill_test::EngineHarness;

// A path that folds and shows nothing of its own, and counts the ticks it was shown on.
class PlainPath final : public RunPath {
 public:
  void fold(DownloadJob&) override {}
  void show(DownloadJob&, ProgressRate&, const ProgressRate::Reading&, bool, ProgressRate::Clock::time_point) override {
    ++shown;
  }
  // Counted by the monitor, read by the gate's opener: another coroutine, maybe another thread.
  std::atomic<int> shown{0};
};

// Ends well once its gate opens; `finished` tells it got there rather than being aborted.
asio::awaitable<CoreResult<void>> gated(WatchReceiver<bool> gate, std::shared_ptr<std::atomic<bool>> finished) {
  (void)co_await gate.wait_for_value([](bool open) { return open; });
  finished->store(true);
  co_return CoreResult<void>{};
}

asio::awaitable<CoreResult<void>> refused() { co_return fail(CoreError::other("refused")); }

// Opens the gate once the monitor has gone on past the failure: the second tick after it
// comes from a look that started after it.
asio::awaitable<void> open_after_failure(TransferRunView view, const PlainPath* path, WatchSender<bool> gate) {
  while (!view.any_failed()) co_await sleep_for(5ms);
  const int seen = path->shown;
  while (path->shown < seen + 2) co_await sleep_for(5ms);
  gate.send(true);
}

struct Ended {
  RunOutcome outcome;
  bool other_finished = false;
};

asio::awaitable<Ended> one_fails(JobServices services, OnFailure on_failure) {
  using namespace asio::experimental::awaitable_operators;
  JobEntry entry(DownloadJob{}, false);
  auto pause = entry.pause.subscribe();
  auto cancel = entry.cancel.subscribe();
  RangeBook book(std::vector<ChunkState>{});
  PlainPath path;
  auto [gate_tx, gate] = watch_channel<bool>(false);
  auto finished = std::make_shared<std::atomic<bool>>(false);
  TransferRun run(services, "transfer task failed: ");
  run.start(gated(gate, finished));
  run.start(refused());
  Ended ended;
  auto following = follow_run(services, entry, run, book, path, on_failure, pause, cancel);
  if (on_failure == OnFailure::Stop) {
    ended.outcome = co_await std::move(following);
  } else {
    auto both = co_await (std::move(following) && open_after_failure(run.view(), &path, gate_tx));
    ended.outcome = std::move(both);
  }
  ended.other_finished = finished->load();
  co_return ended;
}

struct FailureCase {
  const char* name;
  OnFailure on_failure;
  bool other_finishes;
};

// A stream's run aborts the others at its first failure (its gate never opens); a file's
// run goes on past it and waits for the others, which may end only then; both end with
// that failure. A monitor with the other rule never ends here.
TEST(RunMonitor, AFailureStopsTheRunOrLetsTheOthersEnd) {
  const FailureCase cases[] = {
      {"stop", OnFailure::Stop, false},
      {"let every worker end", OnFailure::LetEveryWorkerEnd, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EngineHarness h;
    auto guarded = [](asio::awaitable<Ended> body) -> asio::awaitable<Ended> {
      using namespace asio::experimental::awaitable_operators;
      auto r = co_await (std::move(body) || sleep_for(20s));
      if (r.index() == 1) throw std::runtime_error("the monitor did not end");
      co_return std::move(std::get<0>(r));
    };
    const Ended ended = block_on(h.runtime(), guarded(one_fails(JobServices(h.engine()), c.on_failure)));
    EXPECT_EQ(ended.outcome.end, RunOutcome::End::Failed);
    ASSERT_TRUE(ended.outcome.failure);
    EXPECT_EQ(error_message(*ended.outcome.failure), "refused");
    EXPECT_EQ(ended.other_finished, c.other_finishes);
  }
}

}  // namespace
}  // namespace wendrill_core

/*
 * Exercises the coroutine runtime's building blocks one by one: tasks, semaphore, async mutex,
 * watch and broadcast channels, and the pool for blocking calls. Most tests spawn coroutines on a
 * multi-threaded Runtime, wait until the counters show them parked, then send, release, close or
 * abort and check the outcome. Where the exact moment of waking matters, a bare io_context is used
 * instead and the test thread steps it by hand. The parked-waiter checks come before each trigger
 * because otherwise the trigger could fire before there is anything to wake.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "runtime/blocking.h"
#include "runtime/broadcast.h"
#include "runtime/runtime.h"
#include "runtime/semaphore.h"
#include "runtime/task.h"
#include "runtime/timer.h"
#include "runtime/watch.h"
#include "support/eventually.h"

namespace wendrill_core {
namespace {

using wendrill_test::eventually;

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

// Runs body as a task and returns its value; fails the test instead of hanging.
template <class T>
T run(Runtime& rt, asio::awaitable<T> body, std::chrono::milliseconds limit = 10s) {
  auto guarded = [](asio::awaitable<T> b, std::chrono::milliseconds l) -> asio::awaitable<T> {
    // The race ends with the first side to succeed and cancels the other. Index 0 is the body and
    // index 1 the timer, so index 1 means the limit ran out.
    auto r = co_await (std::move(b) || sleep_for(l));
    if (r.index() == 1) throw std::runtime_error("test step timed out");
    // For a void body the variant holds a placeholder rather than a T, so there is nothing to
    // return and this branch must not be compiled.
    if constexpr (!std::is_void_v<T>) co_return std::move(std::get<0>(r));
  };
  return block_on(rt.io(), guarded(std::move(body), limit));
}

// Linux limits a thread name to 15 characters plus the terminator, which "wendrill-engine" fills
// exactly; a longer name could not be set. The zeroed buffer makes a failed lookup read as an
// empty string.
std::string thread_name() {
  char buf[32] = {};
  pthread_getname_np(pthread_self(), buf, sizeof buf);
  return buf;
}

TEST(Runtime, WorkerAndBlockingThreadsAreNamed) {
  Runtime rt({.workers = 2, .blocking_threads = 2});
  // Capturing by reference works here because run blocks until the coroutine is over, and the
  // closure temporary lives to the end of this statement. Coroutines handed to spawn take
  // parameters instead.
  auto names = run(rt, [&]() -> asio::awaitable<std::pair<std::string, std::string>> {
    std::string worker = thread_name();
    std::string blocking = co_await run_blocking(rt.blocking(), [] { return thread_name(); });
    co_return std::pair{worker, blocking};
  }());
  EXPECT_EQ(names.first, "wendrill-engine");
  EXPECT_EQ(names.second, "wendrill-engine");
}

TEST(Task, AbortStopsASleepingTaskAndReportsIt) {
  Runtime rt({.workers = 2});
  auto reached_end = std::make_shared<std::atomic<bool>>(false);
  // The flag is a parameter, not a capture: spawn returns while the coroutine still runs, and the
  // closure is destroyed at the end of this statement. Parameters live in the coroutine frame;
  // captures do not.
  auto h = spawn(rt.io(), [](auto flag) -> asio::awaitable<int> {
    co_await sleep_for(60s);
    *flag = true;
    co_return 1;
  }(reached_end));
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(h.is_finished());
  h.abort();
  // The 2 s bound is far below the 60 s sleep, so finishing in time can only come from the abort.
  ASSERT_TRUE(eventually([&] { return h.is_finished(); }, 2s));
  auto out = run(rt, h.join());
  EXPECT_TRUE(out.aborted());
  EXPECT_FALSE(*reached_end);
}

TEST(Task, ATaskSpawnsSiblingsThatRunInParallelAndJoinsThem) {
  // Four workers are needed because each sibling blocks its thread while it waits for the others.
  // The parent holds no thread while it is suspended in join.
  Runtime rt({.workers = 4});
  auto parent = [](std::shared_ptr<std::atomic<int>> running) -> asio::awaitable<int> {
    // The siblings are spawned on the parent's own executor, which is the case where they could
    // end up serialized with it and with each other.
    auto ex = co_await asio::this_coro::executor;
    std::vector<TaskHandle<int>> kids;
    for (int i = 0; i < 4; ++i) {
      auto kid = [](std::shared_ptr<std::atomic<int>> running, int i) -> asio::awaitable<int> {
        running->fetch_add(1);
        // Every sibling waits until all four are inside: they cannot share one strand.
        auto until = std::chrono::steady_clock::now() + 5s;
        while (running->load() < 4 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
        // The count is never lowered, so once it reaches 4 every sibling sees it. One that gives
        // up after 5 s adds -100, and the sum can no longer be 6.
        co_return running->load() == 4 ? i : -100;
      };
      kids.push_back(spawn(ex, kid(running, i)));
    }
    int sum = 0;
    for (auto& k : kids) {
      auto out = co_await k.join();
      // An aborted or failed sibling has no value to read; -1000 keeps the sum from matching by
      // chance.
      sum += out.finished() ? out.value() : -1000;
    }
    co_return sum;
  };
  EXPECT_EQ(run(rt, parent(std::make_shared<std::atomic<int>>(0))), 0 + 1 + 2 + 3);
}

TEST(Task, JoinGivesValueOrFailure) {
  Runtime rt({.workers = 2});
  auto ok = spawn(rt.io(), []() -> asio::awaitable<std::string> {
    co_await sleep_for(5ms);
    co_return "done";
  }());
  auto bad = spawn(rt.io(), []() -> asio::awaitable<void> {
    co_await sleep_for(1ms);
    throw std::runtime_error("boom");
  }());
  auto a = run(rt, ok.join());
  ASSERT_TRUE(a.finished());
  EXPECT_EQ(a.value(), "done");
  // wait blocks the test thread, while join above is awaited inside a coroutine. The text of the
  // thrown exception becomes the failure message.
  auto b = bad.wait();
  EXPECT_TRUE(b.failed());
  EXPECT_EQ(b.failure(), "boom");
  // Aborting a finished task changes nothing.
  ok.abort();
  EXPECT_TRUE(ok.wait().finished());
}

TEST(Task, AbortReachesATaskParkedOnAPrimitiveAndFreesNothingItDidNotTake) {
  Runtime rt({.workers = 2});
  // With no permits and no release, the acquire can only park. The copy passed to the task shares
  // its state with this one, which is why waiting() here sees the task.
  Semaphore sem(0);
  auto h = spawn(rt.io(), [](Semaphore s) -> asio::awaitable<void> {
    auto p = co_await s.acquire();
    co_await sleep_for(60s);
  }(sem));
  ASSERT_TRUE(eventually([&] { return sem.waiting() == 1; }));
  h.abort();
  EXPECT_TRUE(h.wait().aborted());
  EXPECT_EQ(sem.waiting(), 0u);
  // A withdrawn acquire must not hand back a permit it never held; doing so would show 1 here.
  EXPECT_EQ(sem.available_permits(), 0u);
}

TEST(Semaphore, ServesWaitersInArrivalOrder) {
  Runtime rt({.workers = 4});
  Semaphore sem(1);
  auto first = sem.try_acquire();
  ASSERT_TRUE(first);
  EXPECT_FALSE(sem.try_acquire());

  auto order = std::make_shared<std::mutex>();
  auto got = std::make_shared<std::vector<int>>();
  std::vector<TaskHandle<void>> tasks;
  for (int i = 0; i < 5; ++i) {
    tasks.push_back(spawn(rt.io(), [](Semaphore s, int i, auto m, auto got) -> asio::awaitable<void> {
      auto p = co_await s.acquire();
      {
        // The vector has its own lock so that recording the order does not depend on the semaphore
        // being tested.
        std::lock_guard lk(*m);
        got->push_back(i);
      }
      // Holding the permit for a moment keeps the later tasks queued, and keeps the semaphore busy
      // while the test thread tries to overtake them. The permit returns when p leaves scope.
      co_await sleep_for(2ms);
    }(sem, i, order, got)));
    // Each task must be parked before the next is spawned; with four workers the arrival order
    // would otherwise be up to the scheduler, and the expected 0 to 4 would not hold.
    ASSERT_TRUE(eventually([&] { return sem.waiting() == static_cast<std::size_t>(i + 1); }));
  }
  // A newcomer does not overtake parked waiters even when a permit is free for a moment.
  first->release();
  EXPECT_FALSE(sem.try_acquire().has_value());
  for (auto& t : tasks) EXPECT_TRUE(t.wait().finished());
  EXPECT_EQ(*got, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(sem.available_permits(), 1u);
}

TEST(Semaphore, CloseRefusesWaitingAndLaterAcquires) {
  Runtime rt({.workers = 2});
  Semaphore sem(0);
  auto h =
      spawn(rt.io(), [](Semaphore s) -> asio::awaitable<bool> { co_return (co_await s.acquire()).has_value(); }(sem));
  ASSERT_TRUE(eventually([&] { return sem.waiting() == 1; }));
  // Closing wakes the parked acquire with an empty result, so the task finishes normally rather
  // than as aborted. A later acquire is refused at once instead of parking forever.
  sem.close();
  auto out = h.wait();
  ASSERT_TRUE(out.finished());
  EXPECT_FALSE(out.value());
  EXPECT_FALSE(run(rt, sem.acquire()).has_value());
}

TEST(AsyncMutex, KeepsCriticalSectionsApart) {
  Runtime rt({.workers = 4});
  AsyncMutex mu;
  auto inside = std::make_shared<std::atomic<int>>(0);
  auto overlap = std::make_shared<std::atomic<bool>>(false);
  std::vector<TaskHandle<void>> tasks;
  for (int i = 0; i < 8; ++i) {
    tasks.push_back(spawn(rt.io(), [](AsyncMutex m, auto inside, auto overlap) -> asio::awaitable<void> {
      for (int k = 0; k < 20; ++k) {
        auto lock = co_await m.lock();
        // fetch_add returns the count before this task entered, so anything but 0 means another
        // task is inside. The flag is only ever set, so a single overlap in the 160 passes is
        // remembered.
        if (inside->fetch_add(1) != 0) *overlap = true;
        // Suspending with the lock held gives the other tasks a chance to break in, and lets this
        // one resume on another worker, so ownership cannot be tied to a thread.
        co_await sleep_for(100us);
        inside->fetch_sub(1);
      }
    }(mu, inside, overlap)));
  }
  for (auto& t : tasks) EXPECT_TRUE(t.wait().finished());
  EXPECT_FALSE(*overlap);
}

TEST(Watch, KeepsItsValueWithoutReceivers) {
  Runtime rt({.workers = 2});
  auto [tx, rx0] = watch_channel<bool>(false);
  { auto drop = std::move(rx0); }
  EXPECT_EQ(tx.receiver_count(), 0u);
  // A send with nobody listening still has to store the value, since later subscribers start from
  // it.
  tx.send(true);
  EXPECT_TRUE(tx.borrow());
  auto rx = tx.subscribe();
  EXPECT_TRUE(rx.borrow());
  EXPECT_FALSE(rx.has_changed());  // a new receiver has seen the current value

  auto waiter = spawn(rt.io(), [](WatchReceiver<bool> r) -> asio::awaitable<bool> {
    if (!co_await r.changed()) co_return false;
    co_return r.borrow();
  }(rx));
  ASSERT_TRUE(eventually([&] { return tx.waiting() == 1; }, 5s)) << "the waiter is parked on the change";
  EXPECT_FALSE(waiter.is_finished());
  tx.send(false);
  auto out = waiter.wait();
  ASSERT_TRUE(out.finished());
  EXPECT_FALSE(out.value());
}

TEST(Watch, ChangedReportsTheEndWhenTheSenderIsGone) {
  Runtime rt({.workers = 2});
  auto pair = watch_channel<int>(1);
  auto rx = pair.second;
  auto waiter =
      spawn(rt.io(), [](WatchReceiver<int> r) -> asio::awaitable<bool> { co_return co_await r.changed(); }(rx));
  ASSERT_TRUE(eventually([&] { return pair.first.waiting() == 1; }, 5s)) << "the waiter is parked on the change";
  { auto drop = std::move(pair.first); }
  auto out = waiter.wait();
  ASSERT_TRUE(out.finished());
  EXPECT_FALSE(out.value());
  // The last value stays readable after the sender has gone; only waiting for a change reports the
  // end.
  EXPECT_EQ(rx.borrow(), 1);
}

// Runs what is ready on a context nobody else drives. No time passes for the context
// between two calls: a timer that has not expired yet never runs here.
void run_ready(asio::io_context& io) {
  // A context that runs out of work is marked stopped, and poll would then return without running
  // anything until restart clears that.
  io.restart();
  io.poll();
}

// Waits on `rx` for a false value and writes what the wait reported.
asio::awaitable<void> wait_for_false(const WatchReceiver<bool>* rx, std::shared_ptr<std::optional<bool>> out) {
  *out = co_await rx->wait_for_value([](bool v) { return !v; });
}

// The waiters of a paused transfer: they park on the cell and the send itself wakes them,
// so a context that only runs ready handlers (no timer can expire in it) resumes them.
TEST(Watch, WaitForValueIsWokenByTheSendItselfAndLeavesTheSeenVersion) {
  asio::io_context io;
  auto [tx, rx] = watch_channel<bool>(true);
  const WatchReceiver<bool> shared = rx;  // one receiver, const, shared by both waiters
  auto a = std::make_shared<std::optional<bool>>();
  auto b = std::make_shared<std::optional<bool>>();
  // Both tasks hold a plain pointer to the receiver, so it has to outlive them. Nothing runs until
  // run_ready is called.
  spawn(io, wait_for_false(&shared, a));
  spawn(io, wait_for_false(&shared, b));
  run_ready(io);
  EXPECT_EQ(tx.waiting(), 2u);
  EXPECT_FALSE(a->has_value());

  tx.send(true);  // a change that does not satisfy them: they park again
  run_ready(io);
  EXPECT_EQ(tx.waiting(), 2u);
  EXPECT_FALSE(a->has_value());
  EXPECT_FALSE(b->has_value());

  tx.send(false);
  run_ready(io);
  // An unset result reads as false here, so this holds only if the wait has ended and reported
  // that the value was met.
  EXPECT_EQ(a->value_or(false), true);
  EXPECT_EQ(b->value_or(false), true);
  EXPECT_EQ(tx.waiting(), 0u);
  EXPECT_TRUE(shared.has_changed()) << "waiting for a value must not mark it seen";

  // Already satisfied: no parking at all.
  auto c = std::make_shared<std::optional<bool>>();
  spawn(io, wait_for_false(&shared, c));
  run_ready(io);
  EXPECT_EQ(c->value_or(false), true);
  EXPECT_EQ(tx.waiting(), 0u);
}

TEST(Watch, WaitForValueReportsTheEndWhenTheSenderIsGone) {
  asio::io_context io;
  auto pair = watch_channel<bool>(true);
  const WatchReceiver<bool> rx = pair.second;
  auto out = std::make_shared<std::optional<bool>>();
  spawn(io, wait_for_false(&rx, out));
  run_ready(io);
  EXPECT_EQ(pair.first.waiting(), 1u);
  { auto drop = std::move(pair.first); }
  run_ready(io);
  ASSERT_TRUE(out->has_value());
  // The first star goes through the shared pointer, the second through the optional: the wait did
  // end, and reported false because the channel closed with the value still true.
  EXPECT_FALSE(**out);
  EXPECT_TRUE(rx.borrow());
}

// A waiter whose task is aborted leaves the cell; nothing stays parked on it.
TEST(Watch, AnAbortedWaitLeavesTheCell) {
  asio::io_context io;
  auto [tx, rx] = watch_channel<bool>(true);
  auto out = std::make_shared<std::optional<bool>>();
  auto h = spawn(io, wait_for_false(&rx, out));
  run_ready(io);
  EXPECT_EQ(tx.waiting(), 1u);
  h.abort();
  run_ready(io);
  EXPECT_TRUE(h.is_finished());
  EXPECT_EQ(tx.waiting(), 0u);
  // The abort leaves the wait by an exception, so the assignment after it is never reached.
  EXPECT_FALSE(out->has_value());
}

// An abort that meets a race of waits ends both sides at once, each with its own abort,
// nested races too (a head raced against a pause-or-cancel): the task still ends as
// aborted, and a real failure inside a race still says what it was.
TEST(Task, AnAbortedRaceOfWaitsEndsTheTaskAsAborted) {
  asio::io_context io;
  auto [tx, rx] = watch_channel<bool>(true);
  auto raced = [](const WatchReceiver<bool>* r) -> asio::awaitable<void> {
    const auto never = [](bool v) { return !v; };
    // The waits are lazy: creating them parks nothing, and all three start only when the race is
    // awaited.
    auto first = r->wait_for_value(never);
    auto second = r->wait_for_value(never);
    auto third = r->wait_for_value(never);
    (void)co_await (std::move(first) || (std::move(second) || std::move(third)));
  };
  auto h = spawn(io, raced(&rx));
  run_ready(io);
  ASSERT_EQ(tx.waiting(), 3u) << "every side of the race is parked";
  h.abort();
  run_ready(io);
  ASSERT_TRUE(h.is_finished());
  const auto out = h.wait();
  EXPECT_TRUE(out.aborted()) << out.failure();
  EXPECT_EQ(tx.waiting(), 0u);

  // Two real failures: the first to happen is the one told.
  auto failing = [](const WatchReceiver<bool>* r) -> asio::awaitable<void> {
    auto later = [](const WatchReceiver<bool>* r) -> asio::awaitable<void> {
      (void)co_await r->wait_for_value([](bool v) { return !v; });
      throw std::runtime_error("later");
    };
    auto at_once = []() -> asio::awaitable<void> {
      throw std::runtime_error("at once");
      // Never reached, but it makes the lambda a coroutine, so the exception surfaces when it is
      // awaited and not at the call.
      co_return;
    };
    auto left = later(r);
    auto right = at_once();
    (void)co_await (std::move(left) || std::move(right));
  };
  auto f = spawn(io, failing(&rx));
  run_ready(io);
  // One side has already failed, yet the race goes on because it looks for a success. The other
  // side is still parked until the send below makes it fail too.
  ASSERT_EQ(tx.waiting(), 1u);
  tx.send(false);
  run_ready(io);
  ASSERT_TRUE(f.is_finished());
  const auto failed = f.wait();
  EXPECT_TRUE(failed.failed());
  EXPECT_EQ(failed.failure(), "at once");
}

TEST(Broadcast, LaggingReceiverLearnsHowManyWereLostThenGetsTheRestInOrder) {
  Runtime rt({.workers = 2});
  auto [tx, rx] = broadcast_channel<int>(256);
  // 300 sends into room for 256 push out the oldest 44, values 0 to 43. The receiver is first told
  // 44 were lost, then gets 44 to 299.
  for (int i = 0; i < 300; ++i) EXPECT_EQ(tx.send(i), 1u);
  auto got = run(rt, [](BroadcastReceiver<int>& r) -> asio::awaitable<std::vector<std::int64_t>> {
    std::vector<std::int64_t> seen;
    auto first = co_await r.recv();
    // The loss is stored negated so that it fits in one list with the values; 1000000 marks a
    // first receive that reported no loss.
    seen.push_back(first.is_lagged() ? -static_cast<std::int64_t>(first.lost) : 1000000);
    for (int i = 0; i < 256; ++i) {
      auto e = co_await r.recv();
      seen.push_back(e.is_value() ? *e.value : -1);
    }
    co_return seen;
  }(rx));
  ASSERT_EQ(got.size(), 257u);
  EXPECT_EQ(got[0], -44);
  for (int i = 0; i < 256; ++i) EXPECT_EQ(got[i + 1], 44 + i);
  EXPECT_FALSE(rx.try_recv().has_value());
}

TEST(Broadcast, EventsBeforeSubscribingAreNotSeenAndSendWithoutReceiversIsDropped) {
  Runtime rt({.workers = 2});
  auto [tx, rx0] = broadcast_channel<std::string>();
  { auto drop = std::move(rx0); }
  EXPECT_EQ(tx.send("nobody"), 0u);
  auto rx = tx.subscribe();
  EXPECT_FALSE(rx.try_recv().has_value());
  auto waiter = spawn(rt.io(), [](BroadcastReceiver<std::string> r) -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    for (;;) {
      auto e = co_await r.recv();
      // Values sent before the close are still delivered first, so the loop ends only after "a"
      // and "b" have been taken.
      if (e.is_closed()) break;
      out.push_back(e.is_value() ? *e.value : "lagged");
    }
    co_return out;
  }(std::move(rx)));
  ASSERT_TRUE(eventually([&] { return tx.receiver_count() == 1; }));
  tx.send("a");
  tx.send("b");
  { auto drop = std::move(tx); }  // the last sender closes the channel
  auto out = waiter.wait();
  ASSERT_TRUE(out.finished());
  EXPECT_EQ(out.value(), (std::vector<std::string>{"a", "b"}));
}

TEST(Broadcast, SelectWithATimerLeavesTheReceiverUsable) {
  Runtime rt({.workers = 2});
  auto [tx, rx] = broadcast_channel<int>();
  auto first = run(rt, [](BroadcastReceiver<int>& r) -> asio::awaitable<std::size_t> {
    auto res = co_await (r.recv() || sleep_for(20ms));
    co_return res.index();
  }(rx));
  EXPECT_EQ(first, 1u);  // the timer won; the receive was withdrawn
  tx.send(7);
  // Had the withdrawn receive stayed active, it could have swallowed the 7, and this one would
  // wait until run's limit.
  auto e = run(rt, rx.recv());
  ASSERT_TRUE(e.is_value());
  EXPECT_EQ(*e.value, 7);
}

TEST(Blocking, AbortedWaiterDoesNotWaitForTheBlockingFunction) {
  // With a single blocking thread, the last call of the test can run only after the spinning
  // function has returned and freed it.
  Runtime rt({.workers = 2, .blocking_threads = 1});
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto running = std::make_shared<std::atomic<bool>>(false);
  auto h = spawn(rt.io(), [](BlockingPool& pool, auto release, auto running) -> asio::awaitable<int> {
    // Named, not a temporary inside the co_await: GCC 12 destroys such closure
    // temporaries twice when the awaited operation throws.
    auto spin = [release, running] {
      *running = true;
      while (!*release) std::this_thread::sleep_for(1ms);
      return 5;
    };
    co_return co_await run_blocking(pool, std::move(spin));
  }(rt.blocking(), release, running));
  ASSERT_TRUE(eventually([&] { return running->load(); }, 5s)) << "the blocking function runs";
  h.abort();
  // The release flag is still false here, so the task ends while its function keeps spinning. That
  // function shares ownership of both flags because it outlives the coroutine that started it.
  EXPECT_TRUE(h.wait().aborted());
  *release = true;
  EXPECT_EQ(run(rt, run_blocking(rt.blocking(), [] { return 9; })), 9);
}

}  // namespace
}  // namespace wendrill_core

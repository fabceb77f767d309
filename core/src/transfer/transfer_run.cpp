/*
 * Runs a group of worker coroutines as tasks and gathers their results for one monitor loop.
 * start() reserves a result slot and spawns run_worker, which records a failure or an abort in the
 * shared state under its mutex. Each failure and each end also raises an event count sent over a
 * watch channel, which wakes wait(). The workers share ownership of the state, so it outlives the
 * run if one of them is still winding down.
 */
#include "transfer/transfer_run.h"

#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace wendrill_core {

namespace asio = boost::asio;

namespace engine_detail {

TransferRunState::TransferRunState(std::string prefix)
    : failure_prefix(std::move(prefix)), events(watch_channel<std::uint64_t>(0).first) {}

void TransferRunState::failed(std::size_t worker, CoreError error) {
  std::uint64_t n = 0;
  {
    std::lock_guard lock(mutex);
    any_failed = true;
    results[worker] = std::move(error);
    // Numbered under the lock but sent after it, so two workers may send out of order; wait() uses
    // the wake alone, not the number.
    n = ++event_count;
  }
  events.send(n);
}

void TransferRunState::ended() {
  std::uint64_t n = 0;
  {
    std::lock_guard lock(mutex);
    --live;
    n = ++event_count;
  }
  events.send(n);
}

}  // namespace engine_detail

namespace {

using engine_detail::TransferRunState;

// Counts the worker out however its task ends, so the monitor sees the last one go.
class CountOut {
 public:
  explicit CountOut(TransferRunState& state) : state_(state) {}
  CountOut(const CountOut&) = delete;
  CountOut& operator=(const CountOut&) = delete;
  ~CountOut() { state_.ended(); }

 private:
  TransferRunState& state_;
};

asio::awaitable<void> run_worker(std::shared_ptr<TransferRunState> state, std::size_t worker,
                                 asio::awaitable<CoreResult<void>> body) {
  // Declared outside the try, so it is destroyed after the handlers have run: whoever sees live at
  // 0 also sees this worker's failure or abort.
  CountOut out(*state);
  try {
    auto r = co_await std::move(body);
    if (!r) state->failed(worker, std::move(r).error());
  } catch (...) {
    // A worker aborted inside a race of waits (a head raced against the job's flags)
    // ends with both sides' aborts at once: that is still the abort, not a failure.
    const std::exception_ptr e = std::current_exception();
    if (is_abort(e)) {
      {
        std::lock_guard lock(state->mutex);
        state->aborted = true;
      }
      // Rethrown once the flag is set, so the task itself still ends by the abort.
      throw;
    }
    state->failed(worker, CoreError::other(state->failure_prefix + exception_text(e)));
  }
}

}  // namespace

bool TransferRunView::any_failed() const {
  std::lock_guard lock(state_->mutex);
  return state_->any_failed;
}

TransferRun::TransferRun(JobServices services, std::string failure_prefix)
    : services_(std::move(services)),
      state_(std::make_shared<TransferRunState>(std::move(failure_prefix))),
      events_(state_->events.subscribe()) {}

// Aborts without waiting, since a destructor cannot co_await; a caller that needs the workers gone
// uses abort_and_join() first.
TransferRun::~TransferRun() { abort(); }

void TransferRun::start(asio::awaitable<CoreResult<void>> body) {
  std::size_t worker = 0;
  {
    std::lock_guard lock(state_->mutex);
    worker = state_->results.size();
    state_->results.emplace_back();
    // Counted before the spawn, so a worker that ends at once cannot lower the count first, and
    // all_ended() does not miss one about to begin.
    ++state_->live;
  }
  tasks_.push_back(services_.spawn(run_worker(state_, worker, std::move(body))));
}

TransferRunView TransferRun::view() const { return TransferRunView(state_); }

bool TransferRun::all_ended() const {
  std::lock_guard lock(state_->mutex);
  // Also true before the first start().
  return state_->live == 0;
}

bool TransferRun::aborted() const {
  std::lock_guard lock(state_->mutex);
  return state_->aborted;
}

bool TransferRun::any_failed() const {
  std::lock_guard lock(state_->mutex);
  return state_->any_failed;
}

std::optional<CoreError> TransferRun::failure() const {
  std::lock_guard lock(state_->mutex);
  // Goes by start order, not time: if worker 2 fails before worker 0, the error of worker 0 is
  // given once both are in.
  for (const auto& r : state_->results) {
    if (r) return r;
  }
  return std::nullopt;
}

bool TransferRun::tick_due() {
  const auto now = std::chrono::steady_clock::now();
  if (!ticked_) {
    ticked_ = true;
    next_tick_ = now + kRunTick;
    return true;
  }
  if (now < next_tick_) return false;
  // Steps from the due time, not from now, so small delays do not add up. With 250 ms ticks, a
  // tick due at 250 and taken at 260 sets 500; taken at 800 it sets 1050.
  next_tick_ += kRunTick;
  if (next_tick_ <= now) next_tick_ = now + kRunTick;  // missed ticks are skipped
  return true;
}

asio::awaitable<RunWake> TransferRun::wait(WatchReceiver<bool>& pause, WatchReceiver<bool>& cancel) {
  using namespace asio::experimental::awaitable_operators;
  // The timer needs a next_tick_, which the first tick_due() sets; that first tick is used up
  // here.
  if (!ticked_) (void)tick_due();
  asio::steady_timer timer(co_await asio::this_coro::executor, next_tick_);
  // The index is the place of the operand that finished first, pause 0, cancel 1, events 2, timer
  // 3, so this order must match RunWake's enumerators.
  const auto woke =
      co_await (pause.changed() || cancel.changed() || events_.changed() || timer.async_wait(asio::use_awaitable));
  co_return static_cast<RunWake>(woke.index());
}

void TransferRun::abort() {
  for (auto& t : tasks_) t.abort();
}

asio::awaitable<void> TransferRun::abort_and_join() {
  // All are aborted before the first join, so they wind down together rather than one after
  // another.
  abort();
  for (auto& t : tasks_) (void)co_await t.join();
  // The results stay in the shared state, so failure() still answers afterwards.
  tasks_.clear();
}

}  // namespace wendrill_core

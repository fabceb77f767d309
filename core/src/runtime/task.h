#pragma once
// Tasks: coroutines spawned on the runtime, each on its own strand, with a handle that can
// abort the task, tell whether it has finished and wait for its outcome.
//
// Abort is cooperative in the Asio way: the task's pending wait (timer, primitive, HTTP
// read) completes with operation_aborted, which unwinds the coroutine by exception, and
// every later wait of an aborted task throws at once. Whatever a task shares with others
// must therefore be owned through shared pointers, never borrowed from another frame.
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "runtime/runtime.h"
#include "runtime/wait_list.h"

namespace wendrill_core {

using TaskStrand = asio::strand<asio::io_context::executor_type>;

// What ended a wait. A race of waits (`a || b`) whose every side threw, as both sides of
// an aborted race do, throws multiple_exceptions around the first side's exception: this
// is that first one, unwrapped through nested races.
inline std::exception_ptr first_cause(std::exception_ptr e) {
  try {
    if (e) std::rethrow_exception(e);
  } catch (const asio::multiple_exceptions& many) {
    return first_cause(many.first_exception());
  } catch (...) {
  }
  return e;
}

// Whether `e` is an abort's operation_aborted, also when it came out of a race.
inline bool is_abort(const std::exception_ptr& e) {
  try {
    if (e) std::rethrow_exception(first_cause(e));
  } catch (const boost::system::system_error& se) {
    return se.code() == asio::error::operation_aborted;
  } catch (...) {
  }
  return false;
}

// What an exception says, for a failure's text.
inline std::string exception_text(const std::exception_ptr& e) {
  try {
    if (e) std::rethrow_exception(first_cause(e));
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
  }
  return "unknown exception";
}

// How a task ended.
enum class TaskEnd : std::uint8_t {
  Finished,  // returned a value
  Aborted,   // stopped by abort()
  Failed,    // ended by an exception that no abort explains
};

template <class T>
class TaskOutcome {
 public:
  using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

  TaskEnd end() const { return end_; }
  bool finished() const { return end_ == TaskEnd::Finished; }
  bool aborted() const { return end_ == TaskEnd::Aborted; }
  bool failed() const { return end_ == TaskEnd::Failed; }
  // The returned value; only for a finished task, and only for the first joiner.
  Value& value() { return *value_; }
  bool has_value() const { return value_.has_value(); }
  // What ended a failed task.
  const std::string& failure() const { return failure_; }

  TaskEnd end_ = TaskEnd::Finished;
  std::optional<Value> value_;
  std::string failure_;
};

namespace runtime_detail {

template <class T>
struct TaskState {
  using Value = typename TaskOutcome<T>::Value;
  explicit TaskState(TaskStrand s) : strand(std::move(s)) {}

  TaskStrand strand;
  asio::cancellation_signal signal;  // touched only on the strand
  std::mutex mu;
  WaitList joiners;
  bool finished = false;
  bool abort_requested = false;
  bool value_taken = false;
  std::optional<Value> value;  // written by the task before it finishes
  std::exception_ptr error;

  void finish(std::exception_ptr e) {
    std::lock_guard lk(mu);
    error = std::move(e);
    finished = true;
    joiners.wake_all();
  }

  TaskOutcome<T> outcome_locked() {
    TaskOutcome<T> out;
    if (!error) {
      out.end_ = TaskEnd::Finished;
      if (!value_taken && value) {
        out.value_ = std::move(value);
        value_taken = true;
      }
      return out;
    }
    if (abort_requested && is_abort(error)) {
      out.end_ = TaskEnd::Aborted;
      return out;
    }
    out.end_ = TaskEnd::Failed;
    out.failure_ = exception_text(error);
    return out;
  }
};

template <class T>
asio::awaitable<void> run_task(std::shared_ptr<TaskState<T>> st, asio::awaitable<T> body) {
  // co_spawn may start a coroutine inline in the spawning thread; a task starts on its own,
  // after spawn() has returned.
  co_await asio::post(st->strand, asio::use_awaitable);
  if constexpr (std::is_void_v<T>) {
    co_await std::move(body);
    st->value.emplace();
  } else {
    st->value.emplace(co_await std::move(body));
  }
}

inline asio::io_context& context_of(const asio::any_io_executor& ex) {
  return static_cast<asio::io_context&>(asio::query(ex, asio::execution::context));
}

}  // namespace runtime_detail

// The handle of a spawned task. Copies share the task; dropping every handle detaches the
// task, it does not stop it.
template <class T>
class TaskHandle {
 public:
  TaskHandle() = default;
  explicit TaskHandle(std::shared_ptr<runtime_detail::TaskState<T>> st) : st_(std::move(st)) {}

  bool valid() const { return st_ != nullptr; }

  // Asks the task to stop at its current or next wait; returns at once.
  void abort() const {
    auto st = st_;
    if (!st) return;
    asio::post(st->strand, [st] {
      {
        std::lock_guard lk(st->mu);
        if (st->finished) return;
        st->abort_requested = true;
      }
      st->signal.emit(asio::cancellation_type::all);
    });
  }

  bool is_finished() const {
    std::lock_guard lk(st_->mu);
    return st_->finished;
  }

  // Waits until the task has ended. Cancelling the waiter leaves the task running.
  asio::awaitable<TaskOutcome<T>> join() const {
    auto st = st_;
    {
      std::lock_guard lk(st->mu);
      if (st->finished) co_return st->outcome_locked();
    }
    co_await runtime_detail::park(st, st->mu, st->joiners, [&] { return st->finished; });
    std::lock_guard lk(st->mu);
    co_return st->outcome_locked();
  }

  // Blocks the calling thread until the task has ended; never call from a runtime thread.
  TaskOutcome<T> wait() const {
    auto done = std::make_shared<std::promise<void>>();
    auto fut = done->get_future();
    {
      std::unique_lock lk(st_->mu);
      if (!st_->finished) {
        lk.unlock();
        auto st = st_;
        // A throwaway strand keeps the waiter apart from the task's own.
        auto strand = asio::make_strand(st->strand.get_inner_executor());
        asio::co_spawn(
            strand,
            [st, done]() -> asio::awaitable<void> {
              co_await runtime_detail::park(st, st->mu, st->joiners, [&] { return st->finished; });
              done->set_value();
            },
            asio::detached);
        fut.wait();
      }
    }
    std::lock_guard lk(st_->mu);
    return st_->outcome_locked();
  }

 private:
  std::shared_ptr<runtime_detail::TaskState<T>> st_;
};

// Starts `body` as a new task on its own strand of `io`.
template <class T>
TaskHandle<T> spawn(asio::io_context& io, asio::awaitable<T> body) {
  auto st = std::make_shared<runtime_detail::TaskState<T>>(asio::make_strand(io));
  asio::co_spawn(st->strand, runtime_detail::run_task<T>(st, std::move(body)),
                 asio::bind_cancellation_slot(
                     st->signal.slot(),
                     asio::bind_executor(st->strand, [st](std::exception_ptr e) { st->finish(std::move(e)); })));
  return TaskHandle<T>(std::move(st));
}

template <class T>
TaskHandle<T> spawn(const RuntimeHandle& rt, asio::awaitable<T> body) {
  return spawn(rt.io(), std::move(body));
}

// From inside a task: starts a sibling task on the same runtime.
template <class T>
TaskHandle<T> spawn(const asio::any_io_executor& ex, asio::awaitable<T> body) {
  return spawn(runtime_detail::context_of(ex), std::move(body));
}

// Runs `body` as a task and blocks the calling thread for its value; rethrows what ended
// it. For threads outside the runtime (the main window), never for a runtime thread.
template <class T>
T block_on(asio::io_context& io, asio::awaitable<T> body) {
  auto h = spawn(io, std::move(body));
  auto out = h.wait();
  if (!out.finished()) throw std::runtime_error(out.aborted() ? "task aborted" : out.failure());
  if constexpr (!std::is_void_v<T>) return std::move(out.value());
}

template <class T>
T block_on(const RuntimeHandle& rt, asio::awaitable<T> body) {
  return block_on(rt.io(), std::move(body));
}

}  // namespace wendrill_core

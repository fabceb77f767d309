#pragma once
// The tasks one owner started, so that the owner's end can stop them and wait for them.
//
// A task parked in a wait that something else owns (an HTTP transfer, another task's
// primitive) keeps its coroutine frame alive for as long as that owner lives, and an
// owner that is itself held by the frame never goes: such frames outlive the runtime.
// Closing the group aborts every task it tracks and waits until each has ended, which
// unwinds every frame while the runtime still runs.
//
// Thread contract: spawn, close_and_join and running may be called from any thread;
// close_and_join blocks the calling thread and must never run on a runtime thread.
#include <cstddef>
#include <functional>
#include <mutex>
#include <vector>

#include "runtime/task.h"

namespace wendrill_core {

class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts `body` as a task and tracks it. After close, the task is aborted at once (it
  // unwinds at its first wait) and still waited for by a close in progress.
  template <class T>
  TaskHandle<T> spawn(const RuntimeHandle& rt, asio::awaitable<T> body) {
    TaskHandle<T> handle = wendrill_core::spawn(rt, std::move(body));
    bool closed = false;
    {
      std::lock_guard lock(mutex_);
      std::erase_if(tasks_, [](const Tracked& t) { return t.finished(); });
      tasks_.push_back(Tracked{[handle] { return handle.is_finished(); }, [handle] { handle.abort(); },
                               [handle] { (void)handle.wait(); }});
      closed = closed_;
    }
    if (closed) handle.abort();
    return handle;
  }

  // Refuses new work (later tasks are aborted as they start), aborts every tracked task
  // and waits until all of them have ended. Idempotent.
  void close_and_join();

  // Tasks started and not yet ended.
  std::size_t running() const;

 private:
  struct Tracked {
    std::function<bool()> finished;
    std::function<void()> abort;
    std::function<void()> wait;
  };
  // Guards `closed_` and `tasks_`; never held while a task is waited for.
  mutable std::mutex mutex_;
  bool closed_ = false;
  std::vector<Tracked> tasks_;
};

}  // namespace wendrill_core

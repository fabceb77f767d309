#include "runtime/task_group.h"

namespace wendrill_core {

void TaskGroup::close_and_join() {
  // A task may start others while it unwinds (a job task's last steps); those are
  // aborted as they start, so the rounds end.
  for (;;) {
    std::vector<Tracked> round;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      std::erase_if(tasks_, [](const Tracked& t) { return t.finished(); });
      if (tasks_.empty()) return;
      round = tasks_;
    }
    for (const auto& t : round) t.abort();
    for (const auto& t : round) t.wait();
  }
}

std::size_t TaskGroup::running() const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const auto& t : tasks_) n += t.finished() ? 0 : 1;
  return n;
}

}  // namespace wendrill_core

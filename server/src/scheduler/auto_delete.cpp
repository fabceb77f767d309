#include "scheduler/auto_delete.h"

#include "app/job_set.h"
#include "base/log.h"
#include "job/job_ops.h"
#include "runtime/timer.h"

namespace wendrill {

namespace asio = boost::asio;
using namespace wendrill_core;

asio::awaitable<void> auto_delete_pass(Engine engine, Store store, std::int64_t now) {
  auto log = logger("wendrill");
  // Only the jobs whose time has come are looked at, however many finished ones are kept.
  for (const Uuid& id : engine.jobs().index().due_for_delete(now)) {
    // One removed meanwhile is told by the removal's own failure below.
    if (auto job = get_job(engine, id)) {
      if (!job->delete_after || *job->delete_after > now) continue;
      log->info(with_fields("auto-deleting completed file", "id", id.to_string(), "path", job->save_path));
    }
    auto removed = co_await remove_download(engine, store, id, true);
    if (removed) continue;
    if (removed.error().core) {
      log->warn(with_fields("auto-delete failed", "error", failure_text(removed.error())));
    } else {
      // The row stays, and so does its file: the next pass (after a start, when the job
      // was already let go) deletes them.
      log->warn(with_fields("auto-delete db cleanup failed", "error", failure_text(removed.error())));
    }
  }
}

asio::awaitable<void> run_auto_delete(Engine engine, Store store, std::chrono::steady_clock::duration interval) {
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    co_await auto_delete_pass(engine, store, unix_now());
    next += interval;
    const auto now = std::chrono::steady_clock::now();
    if (next < now) next = now;
    co_await sleep_until(next);
  }
}

}  // namespace wendrill

#include "scheduler/auto_delete.h"

#include "base/log.h"
#include "runtime/blocking_call.h"
#include "job/job_ops.h"
#include "runtime/timer.h"

// Lambdas are named before they are awaited: GCC 12 destroys the captures of a lambda
// temporary in a co_await expression twice.
namespace wendrill {

namespace asio = boost::asio;
using namespace wendrill_core;

asio::awaitable<void> auto_delete_pass(Engine engine, Store store, std::int64_t now) {
  auto log = logger("wendrill");
  for (const DownloadJob& job : list_jobs(engine)) {
    if (!job.delete_after || *job.delete_after > now) continue;
    log->info(with_fields("auto-deleting completed file", "id", job.id.to_string(), "path", job.save_path));
    auto removed = co_await remove_job(engine, job.id);
    if (!removed) {
      log->warn(with_fields("auto-delete failed", "error", error_message(removed.error())));
      continue;
    }
    // The row goes before the file, so a crash in between never leaves a stored job
    // without its file; a row that stays keeps its file for the next pass after a start.
    const Uuid id = job.id;
    auto delete_row = [store, id] { return delete_job_row(store, id); };
    auto deleted = co_await blocking_call(engine.runtime(), std::move(delete_row));
    if (!deleted) {
      log->warn(with_fields("auto-delete db cleanup failed", "error", error_message(deleted.error())));
    } else if (!*deleted) {
      log->warn(with_fields("auto-delete db cleanup failed", "error", deleted->error().message));
    } else {
      co_await delete_job_files(engine, *removed);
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

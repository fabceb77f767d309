#include "main/job_persister.h"

#include "base/log.h"

namespace wendrill {
namespace wc = wendrill_core;

namespace {

void persist(const wc::Engine& engine, const Store& store, const wc::DownloadJob& job) {
  if (auto saved = save_job(store, job); !saved) {
    wc::logger("wendrill")->warn(wc::with_fields("failed to persist job", "error", saved.error().message));
    return;
  }
  // A job removed while it was being saved must not come back from the row just written.
  if (!wc::get_job(engine, job.id).ok()) (void)delete_job_row(store, job.id);
}

}  // namespace

boost::asio::awaitable<void> run_job_persister(wc::Engine engine, Store store) {
  auto events = wc::subscribe(engine);
  for (;;) {
    auto next = co_await events.recv();
    using Kind = decltype(next.kind);
    if (next.kind == Kind::Closed) co_return;
    if (next.kind == Kind::Lagged) {
      // Lost events are not replayed; saving every job once keeps no final state lost.
      for (const auto& job : wc::list_jobs(engine)) persist(engine, store, job);
      continue;
    }
    auto job = wc::get_job(engine, next.value->id);
    if (!job) continue;
    persist(engine, store, *job);
  }
}

}  // namespace wendrill

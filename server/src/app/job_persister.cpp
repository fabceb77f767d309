#include "app/job_persister.h"

#include "app/job_save_now.h"
#include "app/repeat_filter.h"
#include "base/log.h"

namespace wendrill {
namespace wc = wendrill_core;

namespace {

// A store that keeps refusing would log every event: one line per distinct error a minute.
constexpr auto kWarnEvery = std::chrono::minutes(1);

void persist(const wc::Engine& engine, const Store& store, const wc::Uuid& id, RepeatFilter& warnings) {
  // The record is fetched as the row is written: never older than any row written before.
  auto saved = save_job_now(store, engine, id);
  if (!saved && warnings.admit(saved.error().message, RepeatFilter::Clock::now())) {
    wc::logger("wendrill")->warn(wc::with_fields("failed to persist job", "error", saved.error().message));
  }
}

}  // namespace

boost::asio::awaitable<void> run_job_persister(wc::Engine engine, Store store) {
  auto events = wc::subscribe(engine);
  RepeatFilter warnings(kWarnEvery);
  for (;;) {
    auto next = co_await events.recv();
    using Kind = decltype(next.kind);
    if (next.kind == Kind::Closed) co_return;
    if (next.kind == Kind::Lagged) {
      // Lost events are not replayed; saving every job once keeps no final state lost.
      for (const auto& job : wc::list_jobs(engine)) persist(engine, store, job.id, warnings);
      continue;
    }
    persist(engine, store, next.value->id, warnings);
  }
}

}  // namespace wendrill

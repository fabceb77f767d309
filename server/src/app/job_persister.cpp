#include "app/job_persister.h"

#include <memory>
#include <optional>

#include "app/job_save_now.h"
#include "app/repeat_filter.h"
#include "base/log.h"
#include "runtime/blocking_call.h"
#include "store/current_job_save.h"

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
  // The engine's steps that a kill must not lose wait for their row; the engine holds this
  // weakly, so it lasts as long as the persister.
  const auto keeper = std::make_shared<const wc::RecordKeeper>([store](const wc::CurrentRecord& current) {
    auto saved = save_current_job(store, current);
    return saved.ok() && *saved;
  });
  engine.options().record_keeper.write(keeper);
  // Shared with the save in flight: an aborted task stops waiting, the save still ends.
  auto warnings = std::make_shared<RepeatFilter>(kWarnEvery);
  for (;;) {
    auto next = co_await events.recv();
    using Kind = decltype(next.kind);
    if (next.kind == Kind::Closed) co_return;
    // SQLite writes block, so they run on the blocking pool; one save at a time keeps the
    // rows written in the order of the events.
    std::optional<wc::Uuid> only;
    if (next.kind != Kind::Lagged) only = next.value->id;
    auto save = [engine, store, warnings, only] {
      if (only) return persist(engine, store, *only, *warnings);
      // Lost events are not replayed; saving every job once keeps no final state lost.
      for (const auto& job : wc::list_jobs(engine)) persist(engine, store, job.id, *warnings);
    };
    auto saved = co_await wc::blocking_call(engine.runtime(), std::move(save));
    if (!saved) {
      wc::logger("wendrill")->warn(wc::with_fields("failed to persist job", "error", wc::error_message(saved.error())));
    }
  }
}

}  // namespace wendrill

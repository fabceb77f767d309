#include "app/job_persister.h"

#include <memory>
#include <optional>
#include <string>

#include "app/repeat_filter.h"
#include "base/log.h"
#include "engine/engine_settings.h"
#include "runtime/blocking_call.h"
#include "store/current_job_save.h"

namespace wendrill {
namespace wc = wendrill_core;

namespace {

// A store that keeps refusing would log every event: one line per distinct error a minute.
constexpr auto kWarnEvery = std::chrono::minutes(1);

// What the persister keeps between saves; used by one save at a time.
struct Persisted {
  Persisted(std::chrono::minutes warn_every, std::shared_ptr<SavedRevisions> rows)
      : warnings(warn_every), saved(std::move(rows)) {}
  RepeatFilter warnings;
  // The revision of each job's last row written: an announced change that a later
  // record already carried into its row is not written again.
  std::shared_ptr<SavedRevisions> saved;
};

void warn_once(Persisted& state, const std::string& message) {
  if (state.warnings.admit(message, RepeatFilter::Clock::now()))
    wc::logger("wendrill")->warn(wc::with_fields("failed to persist job", "error", message));
}

void persist(const wc::Engine& engine, const Store& store, const wc::JobChanged& change, Persisted& state) {
  if (change.revision != 0 && state.saved->of(change.id) >= change.revision) return;
  // The record is fetched as the row is written: never older than any row written before.
  std::optional<std::uint64_t> revision;
  auto saved = save_current_job(store, [&]() -> std::optional<wc::DownloadJob> {
    auto revised = wc::get_revised_job(engine, change.id);
    if (!revised) return std::nullopt;
    revision = revised->revision;
    return std::move(revised->job);
  });
  if (!saved) return warn_once(state, saved.error().message);
  if (*saved && revision) {
    state.saved->note(change.id, *revision);
  } else {
    state.saved->forget(change.id);  // removed: nothing of it is written again
  }
}

}  // namespace

boost::asio::awaitable<void> run_job_persister(wc::Engine engine, Store store, std::shared_ptr<SavedRevisions> saved) {
  if (!saved) saved = std::make_shared<SavedRevisions>();
  auto events = wc::subscribe(engine);
  // The engine's steps that a kill must not lose wait for their row; the engine holds this
  // weakly, so it lasts as long as the persister.
  const auto keeper = std::make_shared<const wc::RecordKeeper>([store](const wc::CurrentRecord& current) {
    auto saved = save_current_job(store, current);
    return saved.ok() && *saved;
  });
  wc::set_record_keeper(engine, keeper);
  // Shared with the save in flight: an aborted task stops waiting, the save still ends.
  auto state = std::make_shared<Persisted>(kWarnEvery, std::move(saved));
  for (;;) {
    auto next = co_await events.recv();
    using Kind = decltype(next.kind);
    if (next.kind == Kind::Closed) co_return;
    // SQLite writes block, so they run on the blocking pool; one save at a time keeps the
    // rows written in the order of the events.
    std::optional<wc::JobChanged> only;
    if (next.kind != Kind::Lagged) only = *next.value;
    auto save = [engine, store, state, only] {
      if (only) return persist(engine, store, *only, *state);
      // Lost events are not replayed; saving every job once keeps no final state lost.
      state->saved->forget_all();
      for (const auto& job : wc::list_jobs(engine)) persist(engine, store, wc::JobChanged{job.id, 0}, *state);
    };
    auto saved = co_await wc::blocking_call(engine.runtime(), std::move(save));
    if (!saved) {
      wc::logger("wendrill")->warn(wc::with_fields("failed to persist job", "error", wc::error_message(saved.error())));
    }
  }
}

}  // namespace wendrill

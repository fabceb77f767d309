/*
 * Gives the store callbacks that fetch a record at write time, not records copied beforehand. A
 * callback that returns nothing marks a job as gone. Jobs are saved singly, one after another, or
 * as a batch chosen by revision, whose written revisions are then noted in SavedRevisions.
 */
#include "app/job_save_now.h"

#include <mutex>
#include <utility>
#include <vector>

#include "engine/job_entry.h"

namespace wendrill {

StoreResult<bool> save_job_now(const Store& store, const wendrill_core::Engine& engine, const wendrill_core::Uuid& id) {
  return save_current_job(store, [&]() -> std::optional<wendrill_core::DownloadJob> {
    auto job = wendrill_core::get_job(engine, id);
    if (!job) return std::nullopt;
    return std::move(*job);
  });
}

void save_all_jobs(const Store& store, const wendrill_core::Engine& engine) {
  for (const auto& job : wendrill_core::list_jobs(engine)) {
    (void)save_job_now(store, engine, job.id);
  }
}

StoreResult<std::size_t> save_changed_jobs(const Store& store, const wendrill_core::Engine& engine,
                                           SavedRevisions& saved) {
  std::vector<wendrill_core::JobEntryPtr> changed;
  std::vector<std::pair<wendrill_core::Uuid, std::uint64_t>> written;  // the revisions as written
  engine.jobs().for_each([&](const wendrill_core::JobEntryPtr& e) {
    // Copied out under the entry's lock, so that the lookup in `saved` happens after it is
    // released.
    wendrill_core::Uuid id;
    std::uint64_t revision = 0;
    bool active = false;
    {
      std::lock_guard lock(e->mutex);
      id = e->job.id;
      revision = e->revision;
      active = wendrill_core::is_active(e->job.status);
    }
    // A running job's progress moves between the changes it announces: it is written too.
    if (active || revision > saved.of(id)) {
      changed.push_back(e);
      // The 0 stays if the callback finds the job gone, which keeps it from being noted below.
      written.emplace_back(id, 0);
    }
  });
  if (changed.empty()) return std::size_t{0};
  std::vector<CurrentJob> currents;
  currents.reserve(changed.size());
  for (std::size_t i = 0; i < changed.size(); ++i) {
    currents.emplace_back([&engine, &written, entry = changed[i], i]() -> std::optional<wendrill_core::DownloadJob> {
      // A job removed meanwhile is not written back (the registry's lock comes before the entry's).
      if (engine.jobs().find(written[i].first) != entry) return std::nullopt;
      std::lock_guard lock(entry->mutex);
      // Read under the same lock as the copy: if the job was at revision 4 when chosen and is at 6
      // now, 6 is noted, matching the row.
      written[i].second = entry->revision;
      return entry->job;
    });
  }
  auto saved_rows = save_current_jobs(store, currents);
  if (!saved_rows) return saved_rows;
  // Reached only after a successful save; after a failure nothing is noted, so the next call picks
  // the same changes again.
  for (const auto& [id, revision] : written) {
    if (revision != 0) saved.note(id, revision);
  }
  return saved_rows;
}

void give_store_the_jobs(const Store& store, const wendrill_core::Engine& engine) {
  set_job_source(store, [engine] { return wendrill_core::list_jobs(engine); });
}

}  // namespace wendrill

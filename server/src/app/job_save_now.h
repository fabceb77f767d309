#pragma once
// How the program writes a job's row: the engine's record as it is when the row is written,
// fetched under the store's lock (store/current_job_save.h). The persister, new jobs, link
// refreshes and the final save all go through here, so rows never go backwards.
#include <cstddef>

#include "app/saved_revisions.h"
#include "engine/engine.h"
#include "store/current_job_save.h"

namespace wendrill {

// True when written; false when the job is no longer registered (nothing is written, so a
// removed job never comes back).
StoreResult<bool> save_job_now(const Store& store, const wendrill_core::Engine& engine, const wendrill_core::Uuid& id);

// Saves a copy of every registered job, newest first; failures are dropped job by job.
void save_all_jobs(const Store& store, const wendrill_core::Engine& engine);

// The saves before the process ends: the records of the jobs changed since `saved` last noted
// their rows, and of the running ones, in one transaction, each fetched as its row is
// written; then noted. How many rows were written.
StoreResult<std::size_t> save_changed_jobs(const Store& store, const wendrill_core::Engine& engine,
                                           SavedRevisions& saved);

// Makes the engine's jobs what the store writes into a new database when its file is lost
// (store.h). The store then holds an engine handle, so a job persister (which ends with the
// engine's last handle) runs as long as its store: in the program, to the end, as before.
void give_store_the_jobs(const Store& store, const wendrill_core::Engine& engine);

}  // namespace wendrill

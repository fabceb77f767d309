#pragma once
// Saving a job's current record so that its row only ever moves forward: the record is
// fetched under the store's lock, so of two saves of one job the later one writes a record
// fetched later. Every writer of job rows in the program saves this way, but for the store
// itself when it fills a new database in place of a lost one (it takes every record from its
// job source under the same lock, so that rule holds there too); a copy taken earlier and
// saved late (the old race of a new job's first save) cannot take a row back.
#include <functional>
#include <cstddef>
#include <optional>
#include <vector>

#include "records/download_job.h"
#include "store/store.h"

namespace wendrill {

// Gives the job's record as it is now, or none when there is no job to save any more.
// Runs under the store's lock: it may take the job's own lock for a copy, nothing else.
using CurrentJob = std::function<std::optional<wendrill_core::DownloadJob>()>;

// True when a record was written, false when `current` gave none.
StoreResult<bool> save_current_job(const Store& store, const CurrentJob& current);

// save_current_job for each of `jobs` in one transaction (one sync for all of them): every
// row is written, or none. How many records were written.
StoreResult<std::size_t> save_current_jobs(const Store& store, const std::vector<CurrentJob>& jobs);

}  // namespace wendrill

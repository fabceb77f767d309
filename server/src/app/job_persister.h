#pragma once
// The background task that writes every job change to the store.
#include <boost/asio/awaitable.hpp>

#include <memory>

#include "app/saved_revisions.h"
#include "engine/engine.h"
#include "store/store.h"

namespace wendrill {

// Saves the current record of the job named by each event; ends when the event channel
// closes. A removed job is never brought back; after a lag every job is saved once. A
// failed save logs "failed to persist job" once per distinct error per minute. While it
// runs, it is also the engine's record keeper (JobServices::save_record_now). Each row it
// writes is noted in `saved` (its own when none is given).
boost::asio::awaitable<void> run_job_persister(wendrill_core::Engine engine, Store store,
                                               std::shared_ptr<SavedRevisions> saved = nullptr);

}  // namespace wendrill

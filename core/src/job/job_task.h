#pragma once
// The job task: one per job that is to transfer data. It waits for a slot and for the
// pause flag, probes the link, plans and runs the range transfers, reports progress
// every 250 ms and hands a finished file to the finishing steps.
#include <boost/asio/awaitable.hpp>

#include "engine/engine.h"

namespace wendrill_core {

// The task body: runs download_job and records a failure. When the job was resumed while
// the run was ending, it runs again instead of ending.
boost::asio::awaitable<void> run_job(Engine engine, JobEntryPtr entry);

// One run of a job, from taking a slot to the end of its finishing steps. Success also
// covers a run that stopped because the job was paused or cancelled.
boost::asio::awaitable<CoreResult<void>> download_job(Engine engine, JobEntryPtr entry);

}  // namespace wendrill_core

#pragma once
// The job task: one per job that is to transfer data. It waits for a slot and for the
// pause flag, probes the link, and plans the run, which the file run (job/file_run.h) or
// the stream (hls/hls_download.h) carries out; a file that changes under the run, or on
// the server, starts again.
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

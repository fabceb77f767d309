#pragma once
// The whole download of one stream job: tracks resolved, output name and segment table
// set up, keys and initialisation sections fetched, segments transferred in parallel
// under pause, cancel and the 250 ms progress clock, then joined.
#include <boost/asio/awaitable.hpp>

#include "engine/job_services.h"
#include "hls/stream_sources.h"

namespace wendrill_core {

// True when the file is complete and the finishing steps are due (the job task runs
// them); false for a run that ended because the job was paused or cancelled.
boost::asio::awaitable<CoreResult<bool>> download_hls(JobServices services, JobEntryPtr entry);

}  // namespace wendrill_core

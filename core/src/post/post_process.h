#pragma once
// The finishing steps of a download whose file lies complete at its save_path.
#include <boost/asio/awaitable.hpp>

#include "engine/job_services.h"

namespace wendrill_core {

// Ends by marking the job completed and publishing it; never fails.
boost::asio::awaitable<void> post_process(JobServices services, JobEntryPtr entry);

}  // namespace wendrill_core

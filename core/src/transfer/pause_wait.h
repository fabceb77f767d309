#pragma once
// Waiting out a job's pause inside a transfer, and waiting for one. The waits park on the
// pause and cancel cells and are woken by the flag's change itself (a pause, a resume, or
// a cancel), so a transfer goes on, or ends, the moment the job's flags say so.
//
// Thread contract: the receivers are only read; any number of transfers may wait on the
// same pair at once (the range transfers of one run share theirs).
#include <boost/asio/awaitable.hpp>

#include "base/core_error.h"
#include "runtime/watch.h"

namespace wendrill_core {

// Returns at once when the job is neither paused nor cancelled; waits while the pause flag
// is set; Cancelled when the cancel flag is or becomes set. A job whose flags are gone (its
// entry dropped) can no longer be resumed and counts as cancelled.
boost::asio::awaitable<CoreResult<void>> wait_while_paused(const WatchReceiver<bool>& pause,
                                                           const WatchReceiver<bool>& cancel);

// Returns once the job is paused or cancelled (at once when it is already), or once its
// flags are gone: the other side of a race with a wait that a pause or a cancel ends, such
// as a request still waiting for its answer.
boost::asio::awaitable<void> wait_until_stopped(const WatchReceiver<bool>& pause, const WatchReceiver<bool>& cancel);

}  // namespace wendrill_core

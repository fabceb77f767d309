#pragma once
// The download window's face while it follows a job: header, percentage,
// bars, the stats card with the network links, error and badges, the
// expired-link panel, the link, the action buttons and the close row. Drawn
// anew each frame from the frame's copy of the job; UI thread only.
#include <cstdint>

#include "dialog/download_window_app.h"
#include "dialog/window_intents.h"
#include "records/download_job.h"

namespace wendrill {

void progress_view(DownloadWindowApp& app, const wendrill_core::DownloadJob& job, std::int64_t now_unix,
                   WindowIntents& intents);

}  // namespace wendrill

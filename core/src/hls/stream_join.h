#pragma once
// The end of a stream download: each track's initialisation and segment files joined
// into one file, the work folder removed, ffmpeg merging a separate audio track or
// repackaging MPEG-TS into MP4, the final file recorded in the job.
#include <filesystem>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "engine/job_services.h"
#include "hls/ffmpeg.h"
#include "hls/playlist.h"

namespace wendrill_core {

// True once the joined file is recorded in the job and is to be finished; false when the
// job was cancelled meanwhile.
boost::asio::awaitable<CoreResult<bool>> join_stream(JobServices services, JobEntryPtr entry,
                                                     std::vector<StreamTrack> tracks, std::filesystem::path work,
                                                     std::filesystem::path output);

}  // namespace wendrill_core

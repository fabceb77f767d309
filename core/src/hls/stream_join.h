#pragma once
// The end of a stream download: each track's initialisation and segment files joined
// into one file in the work folder and put at the output (the sound beside it), ffmpeg
// merging a separate audio track or repackaging MPEG-TS into MP4 into the work folder,
// the final files put in place (hls/stream_placing.h), the final file recorded in the
// job, and only then the work folder removed. A kill at any point leaves the job's own
// files, which the next run finishes from: it never fetches the stream again and never
// leaves a file behind that the job does not name.
#include <filesystem>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "engine/job_services.h"
#include "hls/ffmpeg.h"
#include "hls/playlist.h"

namespace wendrill_core {

// How far an earlier run got with the files of a stream whose every segment is done.
enum class JoinProgress : std::uint8_t {
  NotJoined,  // the segments are still to be joined
  Joined,     // the output (or a placing plan) is there and the work folder too: finish them
  Recorded,   // the work folder is gone: the output is the job's final file
};
// Looked at on the blocking pool; `all_done`: every segment of the table is done.
JoinProgress join_progress(const std::filesystem::path& output, const std::filesystem::path& work, bool all_done);

// True once the joined file is recorded in the job and is to be finished; false when the
// job was cancelled meanwhile. `progress` says where an earlier run left off (NotJoined
// or Joined).
boost::asio::awaitable<CoreResult<bool>> join_stream(JobServices services, JobEntryPtr entry,
                                                     std::vector<StreamTrack> tracks, std::filesystem::path work,
                                                     std::filesystem::path output, JoinProgress progress);

}  // namespace wendrill_core

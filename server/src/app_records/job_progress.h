#pragma once
// The local API's progress record: one WebSocket text frame, made from a job's record
// whenever the engine announces a change of it (api/progress_frame.h), and read by the
// download window's stream.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "json/json_error.h"
#include "records/download_job.h"

namespace wendrill {

struct JobProgress {
  wendrill_core::Uuid id;
  wendrill_core::JobStatus status = wendrill_core::JobStatus::Queued;
  std::uint64_t downloaded_bytes = 0;
  std::optional<std::uint64_t> total_bytes;
  std::uint64_t speed_bps = 0;
  std::optional<std::uint64_t> eta_secs;
  std::vector<wendrill_core::ChunkState> chunks;
  std::optional<std::string> error;
  std::string filename;
  std::string save_path;
  std::optional<std::uint64_t> speed_limit_bps;
  double progress_pct = 0.0;  // not clamped; written as null when not finite
  bool link_expired = false;

  friend bool operator==(const JobProgress&, const JobProgress&) = default;
};

std::string progress_to_json(const JobProgress& progress);
void write_json(wendrill_core::json::Writer& w, const JobProgress& progress);

// A frame as the stream sends it: all 13 keys (a null progress_pct reads as 0).
wendrill_core::Result<JobProgress, wendrill_core::json::ReadError> progress_from_json(std::string_view text);
bool read_json(wendrill_core::json::Reader& r, JobProgress& progress);

}  // namespace wendrill

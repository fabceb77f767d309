#pragma once
// The event published after every job change and every 250 ms of a running download,
// and sent to WebSocket clients as one text frame.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "records/download_job.h"

namespace wendrill_core {

struct JobProgress {
  Uuid id;
  JobStatus status = JobStatus::Queued;
  std::uint64_t downloaded_bytes = 0;
  std::optional<std::uint64_t> total_bytes;
  std::uint64_t speed_bps = 0;
  std::optional<std::uint64_t> eta_secs;
  std::vector<ChunkState> chunks;
  std::optional<std::string> error;
  std::string filename;
  std::string save_path;
  std::optional<std::uint64_t> speed_limit_bps;
  double progress_pct = 0.0;  // not clamped; written as null when not finite
  bool link_expired = false;

  friend bool operator==(const JobProgress&, const JobProgress&) = default;
};

// Copies the job's fields. progress_pct is the share of segments done for a stream, of
// bytes downloaded for a file, in percent; 0 when the total is unknown or zero.
JobProgress progress_from_job(const DownloadJob& job);

std::string progress_to_json(const JobProgress& progress);
void write_json(json::Writer& w, const JobProgress& progress);

// A frame as the stream sends it: all 13 keys (a null progress_pct reads as 0).
Result<JobProgress, json::ReadError> progress_from_json(std::string_view text);
bool read_json(json::Reader& r, JobProgress& progress);

}  // namespace wendrill_core

#pragma once
// The window's copy of one job: the fields the shell and its helpers draw.
// The integration fills it from the engine's job records.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wendrill::ui {

// Same numbers and words as the stored job status.
enum class JobStatus : std::uint8_t {
  Queued = 0,
  Connecting = 1,
  Downloading = 2,
  Paused = 3,
  Completed = 4,
  Failed = 5,
  Cancelled = 6,
};

std::string_view status_word(JobStatus status);
// Queued, connecting or downloading.
constexpr bool is_active(JobStatus s) { return static_cast<std::uint8_t>(s) <= 2; }

// One byte range; `end` is inclusive.
struct Chunk {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::uint64_t written = 0;
};

struct Job {
  std::string id;  // 36-character hyphenated lower-case UUID
  std::string filename;
  std::string save_path;
  JobStatus status = JobStatus::Queued;
  std::uint64_t speed_bps = 0;
  std::uint64_t downloaded_bytes = 0;
  std::optional<std::uint64_t> total_bytes;
  std::int64_t created_at = 0;
  std::vector<Chunk> chunks;
  std::optional<std::string> checksum;
  std::optional<std::string> checksum_state;
  std::optional<std::string> scan_state;
  std::optional<std::string> phase;
  std::optional<std::string> note;
};

}  // namespace wendrill::ui

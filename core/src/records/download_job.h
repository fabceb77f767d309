#pragma once
// The job record: one download, exchanged by every part of the program. Its
// JSON text is the local API body; the store row is the same text with `served` added.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "json/json_error.h"
#include "records/file_validators.h"
#include "records/uuid.h"

namespace wendrill_core {

namespace json {
class Reader;
class Writer;
}  // namespace json

enum class JobStatus : std::uint8_t {
  Queued = 0,
  Connecting = 1,
  Downloading = 2,
  Paused = 3,
  Completed = 4,
  Failed = 5,
  Cancelled = 6,
};

// Queued, connecting and downloading jobs are active.
constexpr bool is_active(JobStatus s) { return static_cast<std::uint8_t>(s) <= 2; }
std::string_view job_status_word(JobStatus s);

enum class JobKind : std::uint8_t { File = 0, Hls = 1 };
std::string_view job_kind_word(JobKind k);

// One byte range of a file job; `end` is inclusive.
struct ChunkState {
  std::uint32_t index = 0;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::uint64_t written = 0;
  friend bool operator==(const ChunkState&, const ChunkState&) = default;
};

// One network adapter's share of a bonded download.
struct LinkStat {
  std::string name;
  std::string ip;
  std::uint64_t bytes = 0;
  std::uint64_t speed_bps = 0;
  std::uint32_t connections = 0;
  bool active = false;
  std::optional<std::string> error;
  friend bool operator==(const LinkStat&, const LinkStat&) = default;
};

// A request header; JSON form ["name","value"]. Names may repeat.
struct HeaderPair {
  std::string name;
  std::string value;
  friend bool operator==(const HeaderPair&, const HeaderPair&) = default;
};

struct DownloadJob {
  Uuid id;
  std::string url;
  std::string filename;
  std::string save_path;
  std::optional<std::uint64_t> total_bytes;
  std::uint64_t downloaded_bytes = 0;
  std::vector<ChunkState> chunks;
  std::uint32_t chunk_count = 0;
  JobStatus status = JobStatus::Queued;
  std::uint64_t speed_bps = 0;
  std::optional<std::uint64_t> speed_limit_bps;
  std::optional<std::uint64_t> eta_secs;
  std::optional<std::string> error;
  bool supports_range = false;
  std::optional<std::string> content_type;
  std::optional<std::uint64_t> auto_delete_after_secs;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  std::optional<std::int64_t> completed_at;
  std::optional<std::int64_t> delete_after;
  std::optional<std::int64_t> started_at;
  std::vector<LinkStat> links;
  JobKind kind = JobKind::File;
  std::vector<HeaderPair> headers;
  std::optional<std::string> page_url;
  bool link_expired = false;
  std::optional<std::string> expected_checksum;
  std::optional<std::string> checksum;
  std::optional<std::string> checksum_state;
  std::optional<std::string> scan_state;
  bool auto_sort = false;
  std::optional<std::string> phase;
  std::optional<std::string> note;
  std::uint32_t segments_total = 0;
  std::uint32_t segments_done = 0;
  // The file whose bytes the job holds, as the answer that began them described it; none
  // before the first answer and in rows stored before records kept it. Stored, never sent.
  std::optional<ServedFile> served;
  // The file this job made at save_path, as it was when made; none before that, after the
  // path changed, and in rows stored before jobs kept it. Kept in the store's columns,
  // never in the JSON texts.
  std::optional<FileIdentity> output;
  friend bool operator==(const DownloadJob&, const DownloadJob&) = default;
};

// ---- JSON ----------------------------------------------------------------------

// The job's JSON text, as the API sends it (without `served`); never fails.
std::string write_job_json(const DownloadJob& job);
// The store row's text: the same object with `served` last, when the job has it.
std::string write_job_row_json(const DownloadJob& job);
// Appends the same text to `out` (the store's row buffer, an API body).
void write_job_json(const DownloadJob& job, std::string& out);
// "[" job "," job ... "]"
std::string write_jobs_json(std::span<const DownloadJob> jobs);

// Strict readers of the job text (object or array form).
Result<DownloadJob, json::ReadError> job_from_json(std::string_view text);
Result<DownloadJob, json::ReadError> job_from_json_bytes(std::span<const std::uint8_t> bytes);
// The store row's text: the same, and `served` after the other keys.
Result<DownloadJob, json::ReadError> job_from_row_json(std::string_view text);

// Building blocks for records that embed these (the progress event, new-download).
bool read_json(json::Reader& r, DownloadJob& job);
bool read_json(json::Reader& r, ChunkState& c);
bool read_json(json::Reader& r, LinkStat& l);
bool read_json(json::Reader& r, HeaderPair& h);
bool read_json(json::Reader& r, ServedFile& s);
bool read_json(json::Reader& r, JobStatus& s);
bool read_json(json::Reader& r, JobKind& k);
void write_json(json::Writer& w, const DownloadJob& job);
void write_json(json::Writer& w, const ChunkState& c);
void write_json(json::Writer& w, const LinkStat& l);
void write_json(json::Writer& w, const HeaderPair& h);
void write_json(json::Writer& w, const ServedFile& s);
void write_json(json::Writer& w, JobStatus s);
void write_json(json::Writer& w, JobKind k);

}  // namespace wendrill_core

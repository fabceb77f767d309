/*
 * Turns job records into JSON text and back. One field list for each of the chunk, link and job
 * records serves both directions: a writer or a reader is passed over it, so names and order
 * cannot drift apart. The public functions add the document around this, as one job, an array of
 * jobs or a store row. API text and store row share the same path and differ only in the `served`
 * key, added by the row writer and accepted by the row reader.
 */
#include "records/download_job.h"

#include <array>

#include "json/record_fields.h"

namespace wendrill_core {
namespace {

// The position is the enum's number, so Paused = 3 gives "paused". The order must follow
// JobStatus, for writing and for reading.
constexpr std::array<std::string_view, 7> kStatusWords = {"queued",    "connecting", "downloading", "paused",
                                                          "completed", "failed",     "cancelled"};
// Indexed by JobKind in the same way.
constexpr std::array<std::string_view, 2> kKindWords = {"file", "hls"};

// ---- fields, written once for reading and writing -----------------------------

using json::D;
using json::R;

// The record parameter is `auto&`, so it binds to a const record for writing and to a changeable
// one for reading. R marks a key that must be there, D one that may be absent.
constexpr auto kChunkFields = [](auto& c, auto&& each) {
  each("index", c.index, R);
  each("start", c.start, R);
  each("end", c.end, R);
  each("written", c.written, R);
};

constexpr auto kLinkFields = [](auto& l, auto&& each) {
  each("name", l.name, R);
  each("ip", l.ip, R);
  each("bytes", l.bytes, R);
  each("speed_bps", l.speed_bps, R);
  each("connections", l.connections, R);
  each("active", l.active, R);
  each("error", l.error, D);
};

// The job's fields in their order; a store row has `served` after them.
constexpr auto kJobFields = [](auto& j, auto&& each) {
  // A field left out of this list is neither written nor read, as with `output`. Reordering the
  // lines changes the text written and the positions that an array form relies on.
  each("id", j.id, R);
  each("url", j.url, R);
  each("filename", j.filename, R);
  each("save_path", j.save_path, R);
  each("total_bytes", j.total_bytes, D);
  each("downloaded_bytes", j.downloaded_bytes, R);
  each("chunks", j.chunks, R);
  each("chunk_count", j.chunk_count, R);
  each("status", j.status, R);
  each("speed_bps", j.speed_bps, R);
  each("speed_limit_bps", j.speed_limit_bps, D);
  each("eta_secs", j.eta_secs, D);
  each("error", j.error, D);
  each("supports_range", j.supports_range, R);
  each("content_type", j.content_type, D);
  each("auto_delete_after_secs", j.auto_delete_after_secs, D);
  each("created_at", j.created_at, R);
  each("updated_at", j.updated_at, R);
  each("completed_at", j.completed_at, D);
  each("delete_after", j.delete_after, D);
  each("started_at", j.started_at, D);
  each("links", j.links, D);
  each("kind", j.kind, D);
  each("headers", j.headers, D);
  each("page_url", j.page_url, D);
  each("link_expired", j.link_expired, D);
  each("expected_checksum", j.expected_checksum, D);
  each("checksum", j.checksum, D);
  each("checksum_state", j.checksum_state, D);
  each("scan_state", j.scan_state, D);
  each("auto_sort", j.auto_sort, D);
  each("phase", j.phase, D);
  each("note", j.note, D);
  each("segments_total", j.segments_total, D);
  each("segments_done", j.segments_done, D);
};

}  // namespace

// The index is not range-checked, so the value must be one of the enumerators.
std::string_view job_status_word(JobStatus s) { return kStatusWords[static_cast<std::size_t>(s)]; }
std::string_view job_kind_word(JobKind k) { return kKindWords[static_cast<std::size_t>(k)]; }

// ---- writing -------------------------------------------------------------------

void write_json(json::Writer& w, JobStatus s) { w.string(job_status_word(s)); }
void write_json(json::Writer& w, JobKind k) { w.string(job_kind_word(k)); }
void write_json(json::Writer& w, const ChunkState& c) { json::write_fields(w, c, kChunkFields); }
void write_json(json::Writer& w, const LinkStat& l) { json::write_fields(w, l, kLinkFields); }
// An array instead of an object, so repeated header names and their order survive.
void write_json(json::Writer& w, const HeaderPair& h) { w.begin_array().string(h.name).string(h.value).end_array(); }

void write_json(json::Writer& w, const ServedFile& s) {
  // The validators are flattened: their two keys stand beside "total", not in an object of their
  // own.
  w.begin_object()
      .field("etag", s.validators.etag)
      .field("last_modified", s.validators.last_modified)
      .field("total", s.total)
      .end_object();
}

namespace {

// Every key of the job but `served`, in the object left open.
void write_job_fields(json::Writer& w, const DownloadJob& j) {
  w.begin_object();
  // The presence mark matters only for reading and is ignored here; each listed field is handed to
  // the writer.
  kJobFields(j, [&w](std::string_view name, const auto& value, json::Presence) { w.field(name, value); });
}

}  // namespace

void write_json(json::Writer& w, const DownloadJob& j) {
  write_job_fields(w, j);
  w.end_object();
}

std::string write_job_row_json(const DownloadJob& job) {
  std::string out;
  // A first guess that saves regrowth, not a limit: 8 chunks reserve 1024 + 512 = 1536 bytes.
  out.reserve(1024 + job.chunks.size() * 64);
  json::Writer w(out);
  write_job_fields(w, job);
  // The object is still open here, which is why write_job_fields() leaves the closing to its
  // callers. Without a value the key is left out, and the row reader accepts that.
  if (job.served) w.field("served", *job.served);
  w.end_object();
  return out;
}

void write_job_json(const DownloadJob& job, std::string& out) {
  json::Writer w(out);
  write_json(w, job);
}

std::string write_job_json(const DownloadJob& job) {
  std::string out;
  out.reserve(1024 + job.chunks.size() * 64);
  write_job_json(job, out);
  return out;
}

std::string write_jobs_json(std::span<const DownloadJob> jobs) {
  std::string out;
  json::Writer w(out);
  w.begin_array();
  // Goes through the API form, so `served` does not appear in lists either.
  for (const auto& j : jobs) write_json(w, j);
  w.end_array();
  return out;
}

// ---- reading -------------------------------------------------------------------

bool read_json(json::Reader& r, JobStatus& s) {
  std::size_t i;
  // On a word not in the table `i` is never used and `s` keeps its value. Otherwise the position
  // found is the enum's number, so "failed" at position 5 becomes Failed.
  if (!r.read_enum(kStatusWords, i)) return false;
  s = static_cast<JobStatus>(i);
  return true;
}

bool read_json(json::Reader& r, JobKind& k) {
  std::size_t i;
  if (!r.read_enum(kKindWords, i)) return false;
  k = static_cast<JobKind>(i);
  return true;
}

bool read_json(json::Reader& r, ChunkState& c) { return json::read_fields(r, "ChunkState", c, kChunkFields, 4); }
bool read_json(json::Reader& r, LinkStat& l) { return json::read_fields(r, "LinkStat", l, kLinkFields, 6); }

bool read_json(json::Reader& r, HeaderPair& h) {
  // Element 0 goes to the name and element 1 to the value, the mirror of the writer above.
  return r.read_tuple("a tuple of size 2", 2,
                      [&](json::Reader& rr, std::size_t i) { return rr.read_string(i == 0 ? h.name : h.value); });
}

bool read_json(json::Reader& r, ServedFile& s) {
  using json::defaulted;
  // All three keys may be absent, so an empty object reads as a file about which nothing is known.
  return r.read_record("ServedFile",
                       {defaulted("etag", s.validators.etag), defaulted("last_modified", s.validators.last_modified),
                        defaulted("total", s.total)},
                       0);
}

namespace {

bool read_job(json::Reader& r, DownloadJob& j, bool row) {
  // Absent defaulted keys keep the values the record starts with.
  auto fields = json::field_list(j, kJobFields);
  // Only a row can fill `served`. From API text it stays as the record had it, so a sender cannot
  // set it.
  if (row) fields.push_back(json::defaulted("served", j.served));
  return r.read_record("DownloadJob", fields, 20);
}

}  // namespace

bool read_json(json::Reader& r, DownloadJob& j) { return read_job(r, j, false); }

Result<DownloadJob, json::ReadError> job_from_json(std::string_view text) {
  return json::read_document<DownloadJob>(text);
}

Result<DownloadJob, json::ReadError> job_from_json_bytes(std::span<const std::uint8_t> bytes) {
  return json::read_document_bytes<DownloadJob>(bytes);
}

Result<DownloadJob, json::ReadError> job_from_row_json(std::string_view text) {
  DownloadJob job;
  // Needs a reader of its own, because the plain read_json() for a job passes false for `row`.
  // When reading fails, the partly filled job is dropped and only the error is returned.
  auto read = json::read_document_with(text, [&](json::Reader& r) { return read_job(r, job, true); });
  if (!read) return fail(std::move(read).error());
  return job;
}

}  // namespace wendrill_core

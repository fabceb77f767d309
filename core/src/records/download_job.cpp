#include "records/download_job.h"

#include <array>

#include "json/record_fields.h"

namespace wendrill_core {
namespace {

constexpr std::array<std::string_view, 7> kStatusWords = {"queued",    "connecting", "downloading", "paused",
                                                          "completed", "failed",     "cancelled"};
constexpr std::array<std::string_view, 2> kKindWords = {"file", "hls"};

// ---- fields, written once for reading and writing -----------------------------

constexpr json::Presence R = json::Presence::Required;
constexpr json::Presence D = json::Presence::Defaulted;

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

}  // namespace

std::string_view job_status_word(JobStatus s) { return kStatusWords[static_cast<std::size_t>(s)]; }
std::string_view job_kind_word(JobKind k) { return kKindWords[static_cast<std::size_t>(k)]; }

// ---- writing -------------------------------------------------------------------

void write_json(json::Writer& w, JobStatus s) { w.string(job_status_word(s)); }
void write_json(json::Writer& w, JobKind k) { w.string(job_kind_word(k)); }
void write_json(json::Writer& w, const ChunkState& c) { json::write_fields(w, c, kChunkFields); }
void write_json(json::Writer& w, const LinkStat& l) { json::write_fields(w, l, kLinkFields); }
void write_json(json::Writer& w, const HeaderPair& h) { w.begin_array().string(h.name).string(h.value).end_array(); }

void write_json(json::Writer& w, const ServedFile& s) {
  w.begin_object()
      .field("etag", s.validators.etag)
      .field("last_modified", s.validators.last_modified)
      .field("total", s.total)
      .end_object();
}

namespace {

// Every key of the job but `served`, in the object left open.
void write_job_fields(json::Writer& w, const DownloadJob& j) {
  w.begin_object()
      .field("id", j.id)
      .field("url", j.url)
      .field("filename", j.filename)
      .field("save_path", j.save_path)
      .field("total_bytes", j.total_bytes)
      .field("downloaded_bytes", j.downloaded_bytes)
      .field("chunks", j.chunks)
      .field("chunk_count", j.chunk_count)
      .field("status", j.status)
      .field("speed_bps", j.speed_bps)
      .field("speed_limit_bps", j.speed_limit_bps)
      .field("eta_secs", j.eta_secs)
      .field("error", j.error)
      .field("supports_range", j.supports_range)
      .field("content_type", j.content_type)
      .field("auto_delete_after_secs", j.auto_delete_after_secs)
      .field("created_at", j.created_at)
      .field("updated_at", j.updated_at)
      .field("completed_at", j.completed_at)
      .field("delete_after", j.delete_after)
      .field("started_at", j.started_at)
      .field("links", j.links)
      .field("kind", j.kind)
      .field("headers", j.headers)
      .field("page_url", j.page_url)
      .field("link_expired", j.link_expired)
      .field("expected_checksum", j.expected_checksum)
      .field("checksum", j.checksum)
      .field("checksum_state", j.checksum_state)
      .field("scan_state", j.scan_state)
      .field("auto_sort", j.auto_sort)
      .field("phase", j.phase)
      .field("note", j.note)
      .field("segments_total", j.segments_total)
      .field("segments_done", j.segments_done);
}

}  // namespace

void write_json(json::Writer& w, const DownloadJob& j) {
  write_job_fields(w, j);
  w.end_object();
}

std::string write_job_row_json(const DownloadJob& job) {
  std::string out;
  out.reserve(1024 + job.chunks.size() * 64);
  json::Writer w(out);
  write_job_fields(w, job);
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
  for (const auto& j : jobs) write_json(w, j);
  w.end_array();
  return out;
}

// ---- reading -------------------------------------------------------------------

bool read_json(json::Reader& r, JobStatus& s) {
  std::size_t i;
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
  return r.read_tuple("a tuple of size 2", 2,
                      [&](json::Reader& rr, std::size_t i) { return rr.read_string(i == 0 ? h.name : h.value); });
}

bool read_json(json::Reader& r, ServedFile& s) {
  using json::defaulted;
  return r.read_record("ServedFile",
                       {defaulted("etag", s.validators.etag), defaulted("last_modified", s.validators.last_modified),
                        defaulted("total", s.total)},
                       0);
}

namespace {

// The record's fields in their order; a store row has `served` after them.
bool read_job(json::Reader& r, DownloadJob& j, bool row) {
  using json::defaulted;
  using json::required;
  // Absent defaulted keys keep the values the record starts with.
  std::vector<json::Field> fields{
      required("id", j.id),
      required("url", j.url),
      required("filename", j.filename),
      required("save_path", j.save_path),
      defaulted("total_bytes", j.total_bytes),
      required("downloaded_bytes", j.downloaded_bytes),
      required("chunks", j.chunks),
      required("chunk_count", j.chunk_count),
      required("status", j.status),
      required("speed_bps", j.speed_bps),
      defaulted("speed_limit_bps", j.speed_limit_bps),
      defaulted("eta_secs", j.eta_secs),
      defaulted("error", j.error),
      required("supports_range", j.supports_range),
      defaulted("content_type", j.content_type),
      defaulted("auto_delete_after_secs", j.auto_delete_after_secs),
      required("created_at", j.created_at),
      required("updated_at", j.updated_at),
      defaulted("completed_at", j.completed_at),
      defaulted("delete_after", j.delete_after),
      defaulted("started_at", j.started_at),
      defaulted("links", j.links),
      defaulted("kind", j.kind),
      defaulted("headers", j.headers),
      defaulted("page_url", j.page_url),
      defaulted("link_expired", j.link_expired),
      defaulted("expected_checksum", j.expected_checksum),
      defaulted("checksum", j.checksum),
      defaulted("checksum_state", j.checksum_state),
      defaulted("scan_state", j.scan_state),
      defaulted("auto_sort", j.auto_sort),
      defaulted("phase", j.phase),
      defaulted("note", j.note),
      defaulted("segments_total", j.segments_total),
      defaulted("segments_done", j.segments_done),
  };
  if (row) fields.push_back(defaulted("served", j.served));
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
  auto read = json::read_document_with(text, [&](json::Reader& r) { return read_job(r, job, true); });
  if (!read) return fail(std::move(read).error());
  return job;
}

}  // namespace wendrill_core

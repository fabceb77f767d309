/*
 * Writes a job's progress as one JSON frame and reads it back, both from the same list of fields.
 * The two directions differ only for progress_pct, which can be null in a frame although the
 * record holds a plain double.
 */
#include "app_records/job_progress.h"

#include "json/record_fields.h"

namespace wendrill {
namespace json = wendrill_core::json;

namespace {

using json::R;

// The frame's keys in their order, for writing and reading alike.
constexpr auto kProgressFields = [](auto& p, auto&& each) {
  each("id", p.id, R);
  each("status", p.status, R);
  each("downloaded_bytes", p.downloaded_bytes, R);
  each("total_bytes", p.total_bytes, R);
  each("speed_bps", p.speed_bps, R);
  each("eta_secs", p.eta_secs, R);
  each("chunks", p.chunks, R);
  each("error", p.error, R);
  each("filename", p.filename, R);
  each("save_path", p.save_path, R);
  each("speed_limit_bps", p.speed_limit_bps, R);
  each("progress_pct", p.progress_pct, R);
  each("link_expired", p.link_expired, R);
};

}  // namespace

void write_json(json::Writer& w, const JobProgress& p) { json::write_fields(w, p, kProgressFields); }

std::string progress_to_json(const JobProgress& progress) {
  std::string out;
  // Room for the fixed fields plus 64 bytes a chunk, so 8 chunks reserve 768 bytes. It is only an
  // estimate: the string still grows if a long path needs more.
  out.reserve(256 + progress.chunks.size() * 64);
  json::Writer w(out);
  write_json(w, progress);
  return out;
}

bool read_json(json::Reader& r, JobProgress& p) {
  auto fields = json::field_list(p, kProgressFields);
  for (auto& f : fields) {
    // Found by name, not position, so reordering the table does not break the replacement. It must
    // be in place before read_record runs.
    if (f.name != "progress_pct") continue;
    // A share that was not finite went out as null.
    f.read = [&p](json::Reader& in) {
      if (in.peek() == json::Token::Null) {
        // Set explicitly, so a record that is read into again does not keep its earlier share.
        p.progress_pct = 0.0;
        return in.read_null();
      }
      return in.read_f64(p.progress_pct);
    };
  }
  return r.read_record("JobProgress", fields, 13);
}

wendrill_core::Result<JobProgress, json::ReadError> progress_from_json(std::string_view text) {
  return json::read_document<JobProgress>(text);
}

}  // namespace wendrill

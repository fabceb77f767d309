/*
 * Builds the progress event from a DownloadJob and carries it to and from JSON. progress_from_job
 * takes the snapshot and computes the percentage, progress_to_json renders it through write_json,
 * and read_json fills an event from a reader. write_json and read_json name the same keys in the
 * same order, so a field added to one belongs in the other too.
 */
#include "records/job_progress.h"

#include "json/json_reader.h"
#include "json/json_writer.h"

namespace wendrill_core {

JobProgress progress_from_job(const DownloadJob& job) {
  double pct = 0.0;
  if (job.kind == JobKind::Hls) {
    // Without this test an empty stream would divide 0.0 by 0.0 and yield NaN instead of 0.
    if (job.segments_total != 0) {
      // Both counts become double before the division: 3 of 8 segments gives 37.5, where integer
      // division would give 0.
      pct = static_cast<double>(job.segments_done) / static_cast<double>(job.segments_total) * 100.0;
    }
  } else if (job.total_bytes && *job.total_bytes != 0) {
    // Nothing caps the result, so 300 bytes received against an announced 200 gives 150.
    pct = static_cast<double>(job.downloaded_bytes) / static_cast<double>(*job.total_bytes) * 100.0;
  }
  return JobProgress{
      .id = job.id,
      .status = job.status,
      .downloaded_bytes = job.downloaded_bytes,
      .total_bytes = job.total_bytes,
      .speed_bps = job.speed_bps,
      .eta_secs = job.eta_secs,
      .chunks = job.chunks,
      .error = job.error,
      .filename = job.filename,
      .save_path = job.save_path,
      .speed_limit_bps = job.speed_limit_bps,
      .progress_pct = pct,
      .link_expired = job.link_expired,
  };
}

void write_json(json::Writer& w, const JobProgress& p) {
  w.begin_object()
      .field("id", p.id)
      .field("status", p.status)
      .field("downloaded_bytes", p.downloaded_bytes)
      .field("total_bytes", p.total_bytes)
      .field("speed_bps", p.speed_bps)
      .field("eta_secs", p.eta_secs)
      .field("chunks", p.chunks)
      .field("error", p.error)
      .field("filename", p.filename)
      .field("save_path", p.save_path)
      .field("speed_limit_bps", p.speed_limit_bps)
      .field("progress_pct", p.progress_pct)
      .field("link_expired", p.link_expired)
      .end_object();
}

std::string progress_to_json(const JobProgress& progress) {
  std::string out;
  // A starting size only, 512 bytes for an event with 4 chunks; a longer text makes the string
  // grow.
  out.reserve(256 + progress.chunks.size() * 64);
  json::Writer w(out);
  write_json(w, progress);
  return out;
}

bool read_json(json::Reader& r, JobProgress& p) {
  using json::required;
  // This key needs its own reader because the value may be null, though the key itself must be
  // present. The lambda holds p by reference, so the field must not outlive this call.
  json::Field pct{"progress_pct", json::Presence::Required, [&p](json::Reader& in) {
                    if (in.peek() == json::Token::Null) {
                      p.progress_pct = 0.0;
                      return in.read_null();
                    }
                    return in.read_f64(p.progress_pct);
                  }};
  // The closing 13 equals the number of fields listed, so the two have to change together.
  return r.read_record("JobProgress",
                       {
                           required("id", p.id),
                           required("status", p.status),
                           required("downloaded_bytes", p.downloaded_bytes),
                           required("total_bytes", p.total_bytes),
                           required("speed_bps", p.speed_bps),
                           required("eta_secs", p.eta_secs),
                           required("chunks", p.chunks),
                           required("error", p.error),
                           required("filename", p.filename),
                           required("save_path", p.save_path),
                           required("speed_limit_bps", p.speed_limit_bps),
                           std::move(pct),
                           required("link_expired", p.link_expired),
                       },
                       13);
}

Result<JobProgress, json::ReadError> progress_from_json(std::string_view text) {
  return json::read_document<JobProgress>(text);
}

}  // namespace wendrill_core

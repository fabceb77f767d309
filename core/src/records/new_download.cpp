/*
 * Reads and writes the request to create a job from a single field list, so both directions share
 * their keys and order. The two new_download_from_json overloads differ in taking raw bytes or
 * text.
 */
#include "records/new_download.h"

#include "json/record_fields.h"

namespace wendrill_core {

namespace {

using json::D;
using json::R;

// d is deduced, so the same list binds to a const request for writing and a mutable one for
// reading. Keep the order when editing, since the array form has no keys to go by.
constexpr auto kNewDownloadFields = [](auto& d, auto&& each) {
  each("url", d.url, R);
  each("filename", d.filename, D);
  each("save_dir", d.save_dir, D);
  each("chunks", d.chunks, D);
  each("speed_limit_bps", d.speed_limit_bps, D);
  each("auto_delete_after_secs", d.auto_delete_after_secs, D);
  each("headers", d.headers, D);
  each("page_url", d.page_url, D);
  each("expected_checksum", d.expected_checksum, D);
  each("kind", d.kind, D);
  each("auto_sort", d.auto_sort, D);
};

}  // namespace

bool read_json(json::Reader& r, NewDownload& d) {
  return json::read_fields(r, "NewDownload", d, kNewDownloadFields, 6);
}

void write_json(json::Writer& w, const NewDownload& d) { json::write_fields(w, d, kNewDownloadFields); }

std::string new_download_to_json(const NewDownload& request) { return json::to_json(request); }

Result<NewDownload, json::ReadError> new_download_from_json(std::span<const std::uint8_t> body) {
  return json::read_document_bytes<NewDownload>(body);
}

Result<NewDownload, json::ReadError> new_download_from_json(std::string_view body) {
  return json::read_document<NewDownload>(body);
}

}  // namespace wendrill_core

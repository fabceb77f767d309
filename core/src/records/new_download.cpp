#include "records/new_download.h"

#include "json/json_reader.h"
#include "json/json_writer.h"

namespace wendrill_core {

bool read_json(json::Reader& r, NewDownload& d) {
  using json::defaulted;
  using json::required;
  return r.read_record("NewDownload",
                       {
                           required("url", d.url),
                           defaulted("filename", d.filename),
                           defaulted("save_dir", d.save_dir),
                           defaulted("chunks", d.chunks),
                           defaulted("speed_limit_bps", d.speed_limit_bps),
                           defaulted("auto_delete_after_secs", d.auto_delete_after_secs),
                           defaulted("headers", d.headers),
                           defaulted("page_url", d.page_url),
                           defaulted("expected_checksum", d.expected_checksum),
                           defaulted("kind", d.kind),
                           defaulted("auto_sort", d.auto_sort),
                       },
                       6);
}

void write_json(json::Writer& w, const NewDownload& d) {
  w.begin_object()
      .field("url", d.url)
      .field("filename", d.filename)
      .field("save_dir", d.save_dir)
      .field("chunks", d.chunks)
      .field("speed_limit_bps", d.speed_limit_bps)
      .field("auto_delete_after_secs", d.auto_delete_after_secs)
      .field("headers", d.headers)
      .field("page_url", d.page_url)
      .field("expected_checksum", d.expected_checksum)
      .field("kind", d.kind)
      .field("auto_sort", d.auto_sort)
      .end_object();
}

std::string new_download_to_json(const NewDownload& request) { return json::to_json(request); }

Result<NewDownload, json::ReadError> new_download_from_json(std::span<const std::uint8_t> body) {
  return json::read_document_bytes<NewDownload>(body);
}

Result<NewDownload, json::ReadError> new_download_from_json(std::string_view body) {
  return json::read_document<NewDownload>(body);
}

}  // namespace wendrill_core

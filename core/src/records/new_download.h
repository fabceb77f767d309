#pragma once
// A request to create a job: the body of POST "/api/downloads", a capture, the new-download
// form. Only `url` is required; create_job fills in the rest.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "json/json_error.h"
#include "records/download_job.h"

namespace wendrill_core {

struct NewDownload {
  std::string url;
  std::optional<std::string> filename;
  std::optional<std::string> save_dir;
  std::optional<std::uint32_t> chunks;
  std::optional<std::uint64_t> speed_limit_bps;
  std::optional<std::uint64_t> auto_delete_after_secs;
  std::vector<HeaderPair> headers;
  std::optional<std::string> page_url;
  std::optional<std::string> expected_checksum;
  std::optional<JobKind> kind;
  bool auto_sort = false;

  friend bool operator==(const NewDownload&, const NewDownload&) = default;
};

// Object or array form; a refusal carries the path of the failing value.
Result<NewDownload, json::ReadError> new_download_from_json(std::span<const std::uint8_t> body);
Result<NewDownload, json::ReadError> new_download_from_json(std::string_view body);

bool read_json(json::Reader& r, NewDownload& request);
// The same key order; used by clients that send a request and by tests.
void write_json(json::Writer& w, const NewDownload& request);
std::string new_download_to_json(const NewDownload& request);

}  // namespace wendrill_core

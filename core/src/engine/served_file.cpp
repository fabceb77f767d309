/*
 * Weighs a later answer against the run's first one in order: validators, then total size, then a
 * whole body sent where a part was asked for.
 */
#include "engine/served_file.h"

#include "engine/file_naming.h"

namespace wendrill_core {

std::optional<std::string> if_range_value(const FileValidators& validators) {
  if (validators.etag && !validators.etag->starts_with("W/")) return validators.etag;
  return validators.last_modified;
}

bool shows_other_file(const ServedFile& known, int status, const HeaderMap& headers, bool sent_if_range) {
  const ResponseInfo now = read_response_headers(headers, std::nullopt);
  if (!same_validators(known.validators, now.validators)) return true;
  // A 206's Content-Length counts the part alone: for "bytes 100-199/1000" it is 100, while the
  // total is 1000.
  const std::optional<std::uint64_t> total =
      status == 206 ? content_range_total(header_text(headers, "Content-Range")) : now.total_bytes;
  if (known.total && total && *known.total != *total) return true;
  if (status != 206 && sent_if_range) {
    const FileValidators& v = known.validators;
    const bool named = (v.etag && now.validators.etag) || (v.last_modified && now.validators.last_modified);
    return !named;
  }
  return false;
}

}  // namespace wendrill_core

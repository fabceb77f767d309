/*
 * Decides whether a later answer still carries the file a download began with, keeping no state
 * between calls. match_file compares sizes first and validators after; match_answer feeds it from
 * an answer's headers, then judges a body that came without a range although If-Range was sent.
 * shows_other_file reduces that result to yes or no, while answer_difference reads the same
 * headers again to tell how the two files differ.
 */
#include "transfer/served_file.h"

#include "engine/file_naming.h"

namespace wendrill_core {

FileMatch match_file(const ServedFile& known, const FileValidators& now, std::optional<std::uint64_t> now_total) {
  const bool sizes_known = known.total && now_total;
  // Unequal sizes settle it before any validator is read: 1000 bytes against 1200 is Other even
  // under equal ETags.
  if (sizes_known && *known.total != *now_total) return FileMatch::Other;
  const FileValidators& then = known.validators;
  if (then.etag && now.etag) {
    if (*then.etag == *now.etag) return FileMatch::Same;
    const bool same_date = then.last_modified && now.last_modified && *then.last_modified == *now.last_modified;
    // Equal dates excuse a new ETag only when both sizes are known, and by here equal; with one
    // size missing the result is Other.
    return same_date && sizes_known ? FileMatch::OtherTag : FileMatch::Other;
  }
  if (then.last_modified && now.last_modified) {
    return *then.last_modified == *now.last_modified ? FileMatch::Same : FileMatch::Other;
  }
  return FileMatch::Same;
}

FileValidators shared_validators(const FileValidators& known, const FileValidators& now) {
  FileValidators v;
  // `now` only decides which kinds stay; the values come from `known`.
  if (now.etag) v.etag = known.etag;
  if (now.last_modified) v.last_modified = known.last_modified;
  return v;
}

std::optional<std::string> if_range_value(const FileValidators& validators) {
  if (validators.etag && !validators.etag->starts_with("W/")) return validators.etag;
  return validators.last_modified;
}

AnswerMatch match_answer(const ServedFile& known, int status, const HeaderMap& headers, bool sent_if_range) {
  const ResponseInfo now = read_response_headers(headers, std::nullopt);
  // A 206's Content-Length covers just the part sent, so the whole size is taken from
  // Content-Range: "bytes 100-199/5000" gives 5000.
  const std::optional<std::uint64_t> total =
      status == 206 ? content_range_total(header_text(headers, "Content-Range")) : now.total_bytes;
  const FileValidators& v = known.validators;
  // The check on v.etag matters because two empty optionals compare equal, which would report a
  // known tag where neither side has one.
  AnswerMatch m{match_file(known, now.validators, total), v.etag && now.validators.etag == v.etag};
  if (m.match != FileMatch::Same || status == 206 || !sent_if_range) return m;
  // The If-Range was not honoured: another file, unless the answer names this one.
  const bool named = (v.etag && now.validators.etag) || (v.last_modified && now.validators.last_modified);
  if (!named) m.match = FileMatch::Other;
  return m;
}

FileChange answer_difference(const ServedFile& known, int status, const HeaderMap& headers) {
  const ResponseInfo now = read_response_headers(headers, std::nullopt);
  const std::optional<std::uint64_t> total =
      status == 206 ? content_range_total(header_text(headers, "Content-Range")) : now.total_bytes;
  const FileValidators& then = known.validators;
  const bool size_differs = known.total && total && *known.total != *total;
  const bool tag_differs = then.etag && now.validators.etag && *then.etag != *now.validators.etag;
  const bool date_differs =
      then.last_modified && now.validators.last_modified && *then.last_modified != *now.validators.last_modified;
  // A changed date is More even when it is the sole difference.
  if (date_differs || (size_differs && tag_differs)) return FileChange::More;
  if (size_differs) return FileChange::Size;
  if (tag_differs) return FileChange::Tag;
  // Nothing compared here differs, as with a whole body that names no validator.
  return FileChange::More;
}

bool shows_other_file(const ServedFile& known, int status, const HeaderMap& headers, bool sent_if_range) {
  return match_answer(known, status, headers, sent_if_range).match != FileMatch::Same;
}

}  // namespace wendrill_core

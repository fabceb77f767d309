/*
 * Maps the JSON of each small request body onto its struct. Every public function hands its text
 * to read_document, which is given only the struct type; the read_json overload for that type
 * supplies the record's name, its keys and which of them must be present. A failure comes back as
 * the ReadError in the Result.
 */
#include "api/request_bodies.h"

#include "json/json_reader.h"

namespace wendrill {

namespace json = wendrill_core::json;
using json::defaulted;
using json::required;

bool read_json(json::Reader& r, CaptureBody& b) {
  // Only url is required. The last argument equals the number of listed fields here and in the
  // overloads below, so keep the two in step when adding one.
  return r.read_record("CaptureBody",
                       {required("url", b.url), defaulted("filename", b.filename), defaulted("title", b.title),
                        defaulted("referrer", b.referrer), defaulted("page_url", b.page_url),
                        defaulted("user_agent", b.user_agent), defaulted("kind", b.kind)},
                       7);
}

bool read_json(json::Reader& r, LimitBody& b) {
  return r.read_record("LimitBody", {defaulted("bytes_per_sec", b.bytes_per_sec)}, 1);
}

bool read_json(json::Reader& r, AutoDeleteBody& b) {
  return r.read_record("AutoDeleteBody", {defaulted("after_secs", b.after_secs)}, 1);
}

bool read_json(json::Reader& r, RefreshBody& b) {
  // The key is spelled "referer" here but "referrer" in CaptureBody; clients depend on each
  // spelling, so don't unify them.
  return r.read_record("RefreshBody", {required("url", b.url), defaulted("referer", b.referer)}, 2);
}

bool read_json(json::Reader& r, PowerBody& b) { return r.read_record("PowerBody", {required("armed", b.armed)}, 1); }

wendrill_core::Result<CaptureBody, ReadError> capture_body_from_json(std::string_view text) {
  return json::read_document<CaptureBody>(text);
}
wendrill_core::Result<LimitBody, ReadError> limit_body_from_json(std::string_view text) {
  return json::read_document<LimitBody>(text);
}
wendrill_core::Result<AutoDeleteBody, ReadError> auto_delete_body_from_json(std::string_view text) {
  return json::read_document<AutoDeleteBody>(text);
}
wendrill_core::Result<RefreshBody, ReadError> refresh_body_from_json(std::string_view text) {
  return json::read_document<RefreshBody>(text);
}
wendrill_core::Result<PowerBody, ReadError> power_body_from_json(std::string_view text) {
  return json::read_document<PowerBody>(text);
}

}  // namespace wendrill

// The readers of a local API request's head, over any text: the route a method and path
// find, the `{id}` segment of a path, the removal's query, and the Host, Origin and
// Transfer-Encoding checks. Input: the method, the path, the segment, the query and a
// header value, one a line.
#include <cstdint>
#include <string>
#include <utility>
#include <variant>

#include "api/request_guard.h"
#include "api/router.h"
#include "fuzz_support.h"

using namespace wendrill;
using wendrill_fuzz::expect;

namespace {

// Cuts the first line off text and returns it without its newline, as a view of the same bytes.
// "GET\n/x" returns "GET" and leaves "/x"; once text is used up, further calls return empty lines.
std::string_view next_line(std::string_view& text) {
  const auto nl = text.find('\n');
  const auto line = text.substr(0, nl);
  // Without a newline nl is npos, and npos + 1 would wrap to 0: nothing would be removed and the
  // next call would return the same line again.
  text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
  return line;
}

// The table is built on the first call and is const afterwards, so one input cannot change the
// routes the next one sees.
const Router& router() {
  static const Router r = [] {
    Router out;
    // The first entry spells out std::pair because the list's type is deduced from it. Paths
    // listed under some methods only give the wrong-method check something to meet.
    for (const auto& [method, pattern] : {std::pair{"GET", "/api/downloads"},
                                          {"POST", "/api/downloads"},
                                          {"GET", "/api/downloads/{id}"},
                                          {"DELETE", "/api/downloads/{id}"},
                                          {"POST", "/api/downloads/{id}/pause"},
                                          {"GET", "/api/ws"}}) {
      Route route;
      route.method = method;
      route.pattern = pattern;
      out.add(std::move(route));
    }
    return out;
  }();
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto text = wendrill_fuzz::as_text(data, size);
  // The order of these five calls is the input format; changing it gives stored inputs another
  // meaning.
  const auto method = next_line(text);
  const auto path = next_line(text);
  const auto segment = next_line(text);
  const auto query = next_line(text);
  const auto value = next_line(text);

  const auto match = router().match(method, path);
  if (const auto* hit = std::get_if<Router::Hit>(&match)) {
    // The route's method may differ from the request's only for HEAD, and then the hit has to say
    // so.
    expect(hit->route->method == method || (hit->head && method == "HEAD"), "a route of another method");
    if (hit->id_segment) {
      // The segment is sought in the path as it was sent, with its slash: for
      // "/api/downloads/42/pause" that is "/42".
      expect(!hit->id_segment->empty() && path.find("/" + *hit->id_segment) != std::string_view::npos,
             "an id segment that is not in the path", path);
    }
  } else if (const auto* wrong = std::get_if<Router::WrongMethod>(&match)) {
    expect(!wrong->allow.empty(), "a wrong method without the allowed ones");
  }

  // An escape turns three characters into one, "a%20b" into "a b", so the text can shrink but not
  // grow.
  expect(percent_decode(segment, false).size() <= segment.size(), "decoding made a segment longer");
  if (auto id = parse_id_segment(segment)) {
    auto again = wendrill_core::Uuid::parse(id->to_string());
    expect(again && *again == *id, "an id does not read back from its text", id->to_string());
  } else {
    // A malformed id is the caller's mistake, so the status has to lie in 400 to 499.
    expect(id.error().status >= 400 && id.error().status < 500, "a bad id refused with another status");
  }

  if (auto removal = parse_delete_query(query)) {
    // Queries with a "%" are left out, as an escaped spelling such as "delete%5Ffile" could name
    // the option without showing it here.
    if (query.find("delete_file") == std::string_view::npos && query.find('%') == std::string_view::npos) {
      expect(!*removal, "a query that does not name delete_file removes the file");
    }
  } else {
    expect(!removal.error().empty(), "a query refused without a reason");
  }

  (void)origin_allowed(value);
  (void)host_allowed(value);
  (void)transfer_encoding_allowed({value});
  (void)cors_headers(value);
  // The results of the four calls above are dropped: they only have to return without crashing,
  // whatever the text.
  return 0;
}

/*
 * Matches a request's method and raw path against the routes, and decodes the parts of the request
 * target that carry values. Router::match compares undecoded text and hands the `{id}` segment on
 * as it came; parse_id_segment decodes it later, so an encoded slash cannot change the number of
 * segments. A Hit points into routes_, so it holds only until the next add or the router's end.
 */
#include "api/router.h"

#include "base/ascii.h"
#include "json/utf8.h"

namespace wendrill {

namespace {

// "/api/stats/" gives "api", "stats" and an empty last part, so a trailing slash makes a different
// path. A path without a leading slash gives no parts, which fits() refuses.
std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> parts;
  if (path.empty() || path.front() != '/') return parts;
  path.remove_prefix(1);
  for (;;) {
    auto slash = path.find('/');
    parts.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return parts;
}

// Whether `path` fits `pattern`; the `{id}` text goes to *id.
bool fits(std::string_view pattern, std::string_view path, std::optional<std::string>* id) {
  auto want = split_path(pattern);
  auto have = split_path(path);
  if (want.empty() || want.size() != have.size()) return false;
  // Kept aside until every segment fits, so a failed try leaves *id alone; a pattern without
  // `{id}` clears it.
  std::optional<std::string> found;
  for (std::size_t i = 0; i < want.size(); ++i) {
    if (want[i] == "{id}") {
      if (have[i].empty()) return false;
      found = std::string(have[i]);
    } else if (want[i] != have[i]) {
      return false;
    }
  }
  *id = std::move(found);
  return true;
}

}  // namespace

Router::Match Router::match(std::string_view method, std::string_view path) const {
  std::string_view matched_pattern;
  std::optional<std::string> id;
  for (const auto& r : routes_) {
    if (fits(r.pattern, path, &id)) {
      matched_pattern = r.pattern;
      break;
    }
  }
  if (matched_pattern.empty()) return NoRoute{};

  const Route* get_route = nullptr;
  std::string allow;
  for (const auto& r : routes_) {
    if (r.pattern != matched_pattern) continue;
    if (r.method == method) return Hit{&r, id, false};
    if (r.method == "GET") get_route = &r;
    if (!allow.empty()) allow += ',';
    allow += r.method;
    if (r.method == "GET") allow += ",HEAD";
  }
  // Reached only when no route of this path has the method itself, so a HEAD route of its own
  // would win over the GET one.
  if (method == "HEAD" && get_route) return Hit{get_route, id, true};
  return WrongMethod{std::move(allow)};
}

std::string percent_decode(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // Two characters must follow the sign: "%2F" gives 2 * 16 + 15 = 47, a slash, while "%zz" or a
    // "%4" at the end stays as it is.
    if (c == '%' && i + 2 < text.size()) {
      int hi = wendrill_core::hex_digit_value(text[i + 1]), lo = wendrill_core::hex_digit_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(plus_is_space && c == '+' ? ' ' : c);
  }
  return out;
}

wendrill_core::Result<wendrill_core::Uuid, ApiResponse> parse_id_segment(std::string_view segment) {
  std::string decoded = percent_decode(segment, false);
  auto id = wendrill_core::Uuid::parse(decoded);
  // The decoded bytes may be anything, "%FF" for one, so they are made valid UTF-8 before they go
  // into the refusal.
  if (!id) return wendrill_core::fail(refuse_bad_id(wendrill_core::json::make_valid_utf8(decoded), id.error()));
  return *id;
}

wendrill_core::Result<bool, std::string> parse_delete_query(std::string_view query) {
  std::optional<bool> value;
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    std::string key = percent_decode(pair.substr(0, eq), true);
    // A key without "=" counts as having an empty value, so a bare "delete_file" is refused below.
    std::string val = eq == std::string_view::npos ? std::string() : percent_decode(pair.substr(eq + 1), true);
    if (key != "delete_file") continue;
    // A repeat fails even with the same value, though a bad value met first is reported instead.
    if (value) return wendrill_core::fail(std::string("duplicate field `delete_file`"));
    if (val == "true") {
      value = true;
    } else if (val == "false") {
      value = false;
    } else {
      return wendrill_core::fail(std::string("delete_file: provided string was not `true` or `false`"));
    }
  }
  return value.value_or(false);
}

}  // namespace wendrill

#include "http/url.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <optional>

#include "base/ascii.h"
#include "http/curl_url_handle.h"

namespace wendrill_core {
namespace {

UrlError url_error_from(CURLUcode rc) {
  switch (rc) {
    case CURLUE_BAD_PORT_NUMBER: return UrlError::InvalidPort;
    case CURLUE_BAD_IPV6: return UrlError::InvalidIpv6Address;
    case CURLUE_NO_HOST: return UrlError::EmptyHost;
    case CURLUE_BAD_HOSTNAME:
    case CURLUE_BAD_LOGIN:
    case CURLUE_BAD_USER:
    case CURLUE_BAD_PASSWORD: return UrlError::InvalidDomainCharacter;
    case CURLUE_OUT_OF_MEMORY:
#if LIBCURL_VERSION_NUM >= 0x080600
    case CURLUE_TOO_LARGE:
#endif
      return UrlError::Overflow;
    default: return UrlError::RelativeUrlWithoutBase;
  }
}

bool is_c0_or_space(unsigned char c) { return c <= 0x20 || c == 0x7f; }

// Leading and trailing C0 controls and spaces are not part of a URL.
std::string_view trim_c0(std::string_view s) {
  while (!s.empty() && static_cast<unsigned char>(s.front()) <= 0x20) s.remove_prefix(1);
  while (!s.empty() && static_cast<unsigned char>(s.back()) <= 0x20) s.remove_suffix(1);
  return s;
}

// What a browser does to the text before parsing: tabs and line breaks are
// dropped, backslashes in the path count as slashes, and the characters it
// would percent-encode are encoded here, because curl's own encoding turns a
// space in the query into "+" (a browser writes %20).
std::string browser_clean(std::string_view in) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(in.size() + 16);
  bool in_path = true;  // before the first '?' or '#'
  bool in_fragment = false;
  for (unsigned char c : in) {
    if (c == '\t' || c == '\n' || c == '\r') continue;
    if (c == '?' && !in_fragment) in_path = false;
    if (c == '#') {
      in_path = false;
      in_fragment = true;
    }
    bool encode = is_c0_or_space(c) || c == '"' || c == '<' || c == '>' || (c == '`' && !in_fragment && in_path) ||
                  (in_path && (c == '{' || c == '}')) || c >= 0x80;
    if (c == '\\' && in_path) {
      out.push_back('/');
    } else if (encode) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

CoreResult<std::string> get_part(CURLU* u, CURLUPart part, unsigned flags) {
  CurlString s;
  CURLUcode rc = curl_url_get(u, part, &s.p, flags);
  if (rc != CURLUE_OK) return fail(CoreError::url(url_error_from(rc)));
  return std::string(s.p ? s.p : "");
}

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The scheme a text names before its first ":" (letters, digits, "+", "-", "."), lower
// case; none when it names none.
std::optional<std::string> scheme_of(std::string_view text) {
  if (text.empty() || !is_alpha(text.front())) return std::nullopt;
  for (std::size_t i = 1; i < text.size(); ++i) {
    const char c = text[i];
    if (c == ':') return to_lower_ascii(text.substr(0, i));
    if (!is_alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  return std::nullopt;
}

// Only http and https are downloaded; any other scheme is named in the refusal.
CoreResult<void> check_scheme(std::string_view text) {
  auto scheme = scheme_of(text);
  if (!scheme || *scheme == "http" || *scheme == "https") return {};
  return fail(CoreError::other("unsupported URL scheme: " + *scheme));
}

}  // namespace

// A handle holding a complete URL becomes a Url: host lowered as a browser
// does, text serialised without a default port.
CoreResult<Url> Url::from_handle(CURLU* u) {
  auto s = get_part(u, CURLUPART_SCHEME, 0);
  if (!s) return fail(s.error());
  if (*s != "http" && *s != "https") {
    // curl also takes a "scheme" that begins with a digit or "+", which is none to a browser.
    if (auto named = scheme_of(*s + ":")) return fail(CoreError::other("unsupported URL scheme: " + *named));
    return fail(CoreError::url(UrlError::RelativeUrlWithoutBase));
  }
  auto h = get_part(u, CURLUPART_HOST, 0);
  if (!h) return fail(h.error());
  std::string host = to_lower_ascii(*h);
  if (host.empty()) return fail(CoreError::url(UrlError::EmptyHost));
  if (host != *h) {
    if (CURLUcode rc = curl_url_set(u, CURLUPART_HOST, host.c_str(), 0); rc != CURLUE_OK)
      return fail(CoreError::url(url_error_from(rc)));
  }
  auto t = get_part(u, CURLUPART_URL, CURLU_NO_DEFAULT_PORT);
  if (!t) return fail(t.error());
  auto p = get_part(u, CURLUPART_PATH, 0);
  if (!p) return fail(p.error());
  Url url;
  url.text_ = std::move(*t);
  url.scheme_ = std::move(*s);
  url.host_ = std::move(host);
  url.path_ = std::move(*p);
  // curl decodes a percent-encoded host without reading it again as an address ("%33"
  // stays "3", which reads back as 0.0.0.3): the text is read once more, so that a link
  // printed reads back as itself.
  CurluPtr again(curl_url());
  if (again && curl_url_set(again.get(), CURLUPART_URL, url.text_.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    auto text = get_part(again.get(), CURLUPART_URL, CURLU_NO_DEFAULT_PORT);
    auto settled_host = get_part(again.get(), CURLUPART_HOST, 0);
    auto path = get_part(again.get(), CURLUPART_PATH, 0);
    if (text && settled_host && path && !settled_host->empty()) {
      url.text_ = std::move(*text);
      url.host_ = to_lower_ascii(*settled_host);
      url.path_ = std::move(*path);
    }
  }
  return url;
}

// Any scheme but http and https is refused by name (Other, "unsupported URL scheme: ftp").
CoreResult<Url> Url::parse(std::string_view input) {
  CurluPtr u(curl_url());
  if (!u) return fail(CoreError::url(UrlError::Overflow));
  std::string cleaned = browser_clean(trim_c0(input));
  if (auto ok = check_scheme(cleaned); !ok) return fail(std::move(ok).error());
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, cleaned.c_str(), CURLU_URLENCODE | CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return fail(CoreError::url(url_error_from(rc)));
  return from_handle(u.get());
}

CoreResult<Url> Url::join(std::string_view reference) const {
  CurluPtr u(curl_url());
  if (!u) return fail(CoreError::url(UrlError::Overflow));
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, text_.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return fail(CoreError::url(url_error_from(rc)));
  curl_url_set(u.get(), CURLUPART_FRAGMENT, nullptr, 0);
  std::string cleaned = browser_clean(trim_c0(reference));
  if (cleaned.empty()) {
    // An empty reference is the base itself (without its fragment).
  } else if (cleaned.front() == '#') {
    // A fragment-only reference keeps the whole base, query included. An empty one is
    // dropped, as reading the link would drop it.
    if (cleaned.size() > 1) rc = curl_url_set(u.get(), CURLUPART_FRAGMENT, cleaned.c_str() + 1, 0);
  } else {
    if (auto ok = check_scheme(cleaned); !ok) return fail(std::move(ok).error());
    // A colon in the first segment with no scheme before it ("00:00:10.ts", "1080p:a.ts")
    // is part of a path, which curl would read as a scheme: "./" keeps it a path.
    const std::size_t first_stop = cleaned.find_first_of(":/?#");
    if (first_stop != std::string::npos && cleaned[first_stop] == ':' && !scheme_of(cleaned)) {
      cleaned.insert(0, "./");
    }
    rc = curl_url_set(u.get(), CURLUPART_URL, cleaned.c_str(), CURLU_URLENCODE | CURLU_NON_SUPPORT_SCHEME);
  }
  if (rc != CURLUE_OK) return fail(CoreError::url(url_error_from(rc)));
  return from_handle(u.get());
}

std::string url_for_log(std::string_view text) {
  std::size_t scheme_end = text.find("://");
  // A "://" after the path or query has begun (a link inside a query) ends no scheme.
  if (scheme_end != std::string_view::npos && text.find_first_of("/?#") < scheme_end) {
    scheme_end = std::string_view::npos;
  }
  const std::size_t authority = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  const std::size_t authority_end = std::min(text.find_first_of("/?#", authority), text.size());
  std::string out(text.substr(0, authority));
  std::string_view host = text.substr(authority, authority_end - authority);
  if (scheme_end != std::string_view::npos) {
    if (const std::size_t at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
  }
  out += host;
  const std::string_view rest = text.substr(authority_end);
  const std::size_t cut = rest.find_first_of("?#");
  out += rest.substr(0, cut);
  if (cut != std::string_view::npos && rest[cut] == '?') out += "?\u2026";
  return out;
}

}  // namespace wendrill_core

#include "engine/file_naming.h"

#include <charconv>
#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "base/ascii.h"
#include "base/white_space.h"
#include "json/utf8.h"

namespace wendrill_core {
namespace {

// An extension longer than this is not kept whole when a name is cut to its byte limit.
constexpr std::size_t kMaxKeptExtensionBytes = 32;

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The scalar value at s[i] of valid UTF-8 and the bytes it takes.
std::pair<char32_t, std::size_t> decode_valid(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  const std::size_t len = b0 < 0x80 ? 1 : b0 < 0xE0 ? 2 : b0 < 0xF0 ? 3 : 4;
  char32_t cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return {cp, len};
}

bool is_replaced(char32_t c) {
  if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return true;
  // The bidirectional embeddings, overrides and isolates: "\u202Etxt.exe" would show
  // as "exe.txt".
  if ((c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069)) return true;
  switch (c) {
    case '"':
    case '*':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '\\':
    case '|': return true;
    default: return false;
  }
}

// Cuts at a UTF-8 boundary so that at most max bytes remain.
std::string_view cut_bytes(std::string_view s, std::size_t max) {
  if (s.size() <= max) return s;
  std::size_t end = max;
  while (end > 0 && is_continuation(s[end])) --end;
  return s.substr(0, end);
}

std::string limit_bytes(std::string name) {
  if (name.size() <= kMaxFileNameBytes) return name;
  const std::size_t dot = name.rfind('.');
  if (dot != std::string::npos && dot > 0 && name.size() - dot <= kMaxKeptExtensionBytes) {
    std::string ext = name.substr(dot);
    std::string out(cut_bytes(std::string_view(name).substr(0, dot), kMaxFileNameBytes - ext.size()));
    return out + ext;
  }
  return std::string(cut_bytes(name, kMaxFileNameBytes));
}

// White space and dots at either end of a name.
std::string_view trim_name_ends(std::string_view s) {
  for (;;) {
    const std::size_t before = s.size();
    s = trim_white_space(s);
    while (!s.empty() && s.front() == '.') s.remove_prefix(1);
    while (!s.empty() && s.back() == '.') s.remove_suffix(1);
    if (s.size() == before) return s;
  }
}

bool is_token_char(char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_blank_byte(char c) { return c == ' ' || c == '\t'; }

// One parameter of a Content-Disposition value: its name in lower case, its value with
// the quotes and escapes of a quoted string taken off.
struct DispositionParameter {
  std::string name;
  std::string value;
};

// The parameters after the disposition type, each matched by its whole name. Blanks may
// stand around "=" and ";"; a quoted value runs to its closing quote, ";" included; an
// unquoted one to the next ";", without the blanks at its end. A value without a type in
// front of it counts as a parameter too; a parameter that does not parse is skipped.
std::vector<DispositionParameter> disposition_parameters(std::string_view v) {
  std::vector<DispositionParameter> out;
  std::size_t i = 0;
  auto skip_blanks = [&] {
    while (i < v.size() && is_blank_byte(v[i])) ++i;
  };
  auto skip_past_semicolon = [&] {
    while (i < v.size() && v[i] != ';') ++i;
  };
  auto token = [&] {
    const std::size_t from = i;
    while (i < v.size() && is_token_char(v[i])) ++i;
    return v.substr(from, i - from);
  };
  skip_blanks();
  (void)token();
  skip_blanks();
  if (i < v.size() && v[i] == '=') {
    i = 0;  // no type: the value begins with a parameter
  } else {
    skip_past_semicolon();
  }
  while (i < v.size()) {
    while (i < v.size() && (v[i] == ';' || is_blank_byte(v[i]))) ++i;
    const std::string name = to_lower_ascii(token());
    skip_blanks();
    if (name.empty() || i >= v.size() || v[i] != '=') {
      skip_past_semicolon();
      continue;
    }
    ++i;
    skip_blanks();
    std::string value;
    if (i < v.size() && v[i] == '"') {
      for (++i; i < v.size() && v[i] != '"'; ++i) {
        if (v[i] == '\\' && i + 1 < v.size()) ++i;
        value.push_back(v[i]);
      }
      skip_past_semicolon();
    } else {
      const std::size_t from = i;
      skip_past_semicolon();
      std::string_view raw = v.substr(from, i - from);
      while (!raw.empty() && is_blank_byte(raw.back())) raw.remove_suffix(1);
      value = std::string(raw);
    }
    out.push_back({name, std::move(value)});
  }
  return out;
}

// Bytes of ISO-8859-1 as UTF-8.
std::string latin1_to_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x80) {
      out.push_back(c);
    } else {
      out.push_back(static_cast<char>(0xC0 | (b >> 6)));
      out.push_back(static_cast<char>(0x80 | (b & 0x3F)));
    }
  }
  return out;
}

// A name sent as raw bytes: UTF-8 when it is that, else ISO-8859-1, the header's own
// character set.
std::string name_from_raw_bytes(std::string_view bytes) {
  if (json::is_valid_utf8(bytes)) return std::string(bytes);
  return latin1_to_utf8(bytes);
}

std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = hex_digit_value(s[i + 1]), lo = hex_digit_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

// Plain decimal digits only, as the HTTP grammar has them; no sign, no spaces.
std::optional<std::uint64_t> parse_decimal(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

}  // namespace

std::string sanitize_file_name(std::string_view name) {
  const std::string valid = json::make_valid_utf8(name);
  std::string replaced;
  replaced.reserve(valid.size());
  for (std::size_t i = 0; i < valid.size();) {
    auto [cp, len] = decode_valid(valid, i);
    if (is_replaced(cp)) {
      replaced.push_back('_');
    } else {
      replaced.append(valid, i, len);
    }
    i += len;
  }
  const std::string_view trimmed = trim_name_ends(replaced);
  if (trimmed.empty()) return std::string(kDefaultFileName);
  std::size_t end = 0;
  for (std::size_t chars = 0; end < trimmed.size() && chars < kMaxFileNameChars; ++chars) {
    end += decode_valid(trimmed, end).second;
  }
  // A cut may leave a blank or a dot at the end, which some systems drop or hide.
  return std::string(trim_name_ends(limit_bytes(std::string(trimmed.substr(0, end)))));
}

std::string file_name_from_url_path(std::string_view path) {
  if (path.empty() || path.front() != '/') return std::string(kDefaultFileName);
  std::string_view last = path.substr(path.rfind('/') + 1);
  if (last.empty()) return std::string(kDefaultFileName);
  return sanitize_file_name(last);
}

std::optional<std::string_view> content_range_total_text(std::string_view value) {
  const std::size_t slash = value.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view total = value.substr(slash + 1);
  return total.substr(0, total.find('/'));
}

std::optional<std::uint64_t> content_range_total(std::optional<std::string_view> value) {
  if (!value) return std::nullopt;
  const auto total = content_range_total_text(*value);
  if (!total) return std::nullopt;
  return parse_decimal(*total);
}

bool path_names_a_playlist(std::string_view path) { return ends_with_ascii_nocase(path, ".m3u8"); }

bool is_playlist_type(std::string_view content_type) {
  return to_lower_ascii(content_type).find("mpegurl") != std::string::npos;
}

std::optional<std::string_view> header_text(const HeaderMap& headers, std::string_view name) {
  auto v = headers.get(name);
  if (!v) return std::nullopt;
  for (char c : *v) {
    const auto b = static_cast<unsigned char>(c);
    if (b != '\t' && (b < 0x20 || b > 0x7E)) return std::nullopt;
  }
  return v;
}

namespace {

// The first value under `name` unless it holds a control byte: a name may come as raw
// UTF-8 or ISO-8859-1 bytes.
std::optional<std::string_view> header_bytes(const HeaderMap& headers, std::string_view name) {
  auto v = headers.get(name);
  if (!v) return std::nullopt;
  for (char c : *v) {
    const auto b = static_cast<unsigned char>(c);
    if (b != '\t' && (b < 0x20 || b == 0x7F)) return std::nullopt;
  }
  return v;
}

}  // namespace

std::optional<std::string> content_disposition_file_name(std::string_view value) {
  const std::vector<DispositionParameter> parameters = disposition_parameters(value);
  auto first = [&](std::string_view name) -> const DispositionParameter* {
    for (const auto& p : parameters)
      if (p.name == name) return &p;
    return nullptr;
  };
  // charset "'" [language] "'" percent-encoded bytes.
  if (const DispositionParameter* ext = first("filename*")) {
    const std::string_view v = ext->value;
    const std::size_t open = v.find('\'');
    const std::size_t close = open == std::string_view::npos ? open : v.find('\'', open + 1);
    if (close != std::string_view::npos) {
      std::string_view encoded = v.substr(close + 1);
      encoded = encoded.substr(0, encoded.find("''"));
      const std::string bytes = percent_decode(encoded);
      if (to_lower_ascii(v.substr(0, open)) == "iso-8859-1") return latin1_to_utf8(bytes);
      return json::make_valid_utf8(bytes);
    }
  }
  if (const DispositionParameter* plain = first("filename")) {
    if (!plain->value.empty()) return name_from_raw_bytes(plain->value);
  }
  return std::nullopt;
}

ResponseInfo read_response_headers(const HeaderMap& headers, std::optional<std::uint64_t> fallback_total) {
  ResponseInfo info;
  if (auto ranges = header_text(headers, "Accept-Ranges")) {
    info.accept_ranges = to_lower_ascii(*ranges).find("bytes") != std::string::npos;
  }
  std::optional<std::uint64_t> length;
  if (auto cl = header_text(headers, "Content-Length")) length = parse_decimal(*cl);
  info.total_bytes = length ? length : fallback_total;
  if (auto ct = header_text(headers, "Content-Type")) info.content_type = std::string(*ct);
  if (auto cd = header_bytes(headers, "Content-Disposition")) info.filename = content_disposition_file_name(*cd);
  if (auto etag = header_text(headers, "ETag")) info.validators.etag = std::string(*etag);
  if (auto lm = header_text(headers, "Last-Modified")) info.validators.last_modified = std::string(*lm);
  return info;
}

std::optional<std::uint64_t> content_range_first(std::string_view v) {
  constexpr std::string_view unit = "bytes ";
  if (!starts_with_ascii_nocase(v, unit)) return std::nullopt;
  v.remove_prefix(unit.size());
  while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
  std::uint64_t first = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), first);
  if (ec != std::errc{} || p == v.data() || p == v.data() + v.size() || *p != '-') return std::nullopt;
  return first;
}

}  // namespace wendrill_core

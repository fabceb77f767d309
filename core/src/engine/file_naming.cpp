#include "engine/file_naming.h"

#include <charconv>
#include <algorithm>
#include <cstdint>
#include <utility>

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

std::string_view trim_space_then_quotes(std::string_view s) {
  s = trim_white_space(s);
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return s;
}

// The received text after `param` (found in the lower-cased copy) up to the first ";".
std::optional<std::string_view> parameter_text(std::string_view value, std::string_view lowered,
                                               std::string_view param) {
  const std::size_t at = lowered.find(param);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = value.substr(at + param.size());
  return rest.substr(0, rest.find(';'));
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
  std::string_view trimmed = trim_white_space(replaced);
  while (!trimmed.empty() && trimmed.front() == '.') trimmed.remove_prefix(1);
  while (!trimmed.empty() && trimmed.back() == '.') trimmed.remove_suffix(1);
  if (trimmed.empty()) return std::string(kDefaultFileName);
  std::size_t end = 0;
  for (std::size_t chars = 0; end < trimmed.size() && chars < kMaxFileNameChars; ++chars) {
    end += decode_valid(trimmed, end).second;
  }
  return limit_bytes(std::string(trimmed.substr(0, end)));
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

std::optional<std::string> content_disposition_file_name(std::string_view value) {
  const std::string lowered = to_lower_ascii(value);
  if (auto ext = parameter_text(value, lowered, "filename*=")) {
    std::string_view v = trim_space_then_quotes(*ext);
    const std::size_t mark = v.find("''");
    if (mark != std::string_view::npos) {
      std::string_view encoded = v.substr(mark + 2);
      encoded = encoded.substr(0, encoded.find("''"));
      return json::make_valid_utf8(percent_decode(encoded));
    }
  }
  if (auto plain = parameter_text(value, lowered, "filename=")) {
    std::string_view v = trim_space_then_quotes(*plain);
    if (!v.empty()) return std::string(v);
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
  if (auto cd = header_text(headers, "Content-Disposition")) info.filename = content_disposition_file_name(*cd);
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

#include "engine/file_naming.h"

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

namespace wendrill_core {
namespace {

constexpr char32_t kReplacement = 0xFFFD;
// An extension longer than this is not kept whole when a name is cut to its byte limit.
constexpr std::size_t kMaxKeptExtensionBytes = 32;

// One scalar value at s[i] and the bytes it takes; an invalid sequence gives U+FFFD for
// its maximal invalid subpart, so decoding resumes at the first byte that breaks it.
std::pair<char32_t, std::size_t> decode_one(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t need = 0;
  char32_t cp = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {kReplacement, 1};
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) return {kReplacement, k};
    const auto b = static_cast<unsigned char>(s[i + k]);
    if (b < lo || b > hi) return {kReplacement, k};
    lo = 0x80;
    hi = 0xBF;
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, need + 1};
}

std::vector<char32_t> decode_lossy(std::string_view s) {
  std::vector<char32_t> out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    auto [cp, len] = decode_one(s, i);
    out.push_back(cp);
    i += len;
  }
  return out;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string make_valid_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (char32_t cp : decode_lossy(bytes)) append_utf8(out, cp);
  return out;
}

// The Unicode White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

bool is_replaced(char32_t c) {
  if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return true;
  switch (c) {
    case '"': case '*': case '/': case ':': case '<': case '>': case '?': case '\\': case '|':
      return true;
    default:
      return false;
  }
}

// Cuts at a UTF-8 boundary so that at most max bytes remain.
std::string_view cut_bytes(std::string_view s, std::size_t max) {
  if (s.size() <= max) return s;
  std::size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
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

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim_space_then_quotes(std::string_view s) {
  while (!s.empty() && is_ascii_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ascii_space(s.back())) s.remove_suffix(1);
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

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = hex_digit(s[i + 1]), lo = hex_digit(s[i + 2]);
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
  std::vector<char32_t> cps = decode_lossy(name);
  for (char32_t& c : cps) {
    if (is_replaced(c)) c = '_';
  }
  std::size_t begin = 0, end = cps.size();
  while (begin < end && is_white_space(cps[begin])) ++begin;
  while (end > begin && is_white_space(cps[end - 1])) --end;
  while (begin < end && cps[begin] == '.') ++begin;
  while (end > begin && cps[end - 1] == '.') --end;
  if (begin == end) return std::string(kDefaultFileName);
  end = std::min(end, begin + kMaxFileNameChars);
  std::string out;
  out.reserve(end - begin);
  for (std::size_t i = begin; i < end; ++i) append_utf8(out, cps[i]);
  return limit_bytes(std::move(out));
}

std::string file_name_from_url_path(std::string_view path) {
  if (path.empty() || path.front() != '/') return std::string(kDefaultFileName);
  std::string_view last = path.substr(path.rfind('/') + 1);
  if (last.empty()) return std::string(kDefaultFileName);
  return sanitize_file_name(last);
}

std::optional<std::uint64_t> content_range_total(std::optional<std::string_view> value) {
  if (!value) return std::nullopt;
  const std::size_t slash = value->find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view total = value->substr(slash + 1);
  return parse_decimal(total.substr(0, total.find('/')));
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
  std::string lowered(value);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (auto ext = parameter_text(value, lowered, "filename*=")) {
    std::string_view v = trim_space_then_quotes(*ext);
    const std::size_t mark = v.find("''");
    if (mark != std::string_view::npos) {
      std::string_view encoded = v.substr(mark + 2);
      encoded = encoded.substr(0, encoded.find("''"));
      return make_valid_utf8(percent_decode(encoded));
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
    std::string lowered(*ranges);
    for (char& c : lowered) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    info.accept_ranges = lowered.find("bytes") != std::string::npos;
  }
  std::optional<std::uint64_t> length;
  if (auto cl = header_text(headers, "Content-Length")) length = parse_decimal(*cl);
  info.total_bytes = length ? length : fallback_total;
  if (auto ct = header_text(headers, "Content-Type")) info.content_type = std::string(*ct);
  if (auto cd = header_text(headers, "Content-Disposition")) info.filename = content_disposition_file_name(*cd);
  return info;
}

}  // namespace wendrill_core

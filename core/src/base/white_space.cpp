/*
 * Decodes UTF-8 by hand, one code point at a time, and tests the result against a fixed set of
 * white-space code points. Trimming walks forward from the front, then backward from the end, and
 * stops at the first code point that is not white space or at bytes that do not decode. The blank
 * test and the optional form both build on trimming. A trimmed view points into the caller's text,
 * so that text must outlive it.
 */
#include "base/white_space.h"

#include <cstdint>

namespace wendrill_core {

bool is_white_space(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    default: return c >= 0x2000 && c <= 0x200A;
  }
}

namespace {

// Length of the UTF-8 sequence starting at `s[i]` and its code point; 0 when invalid.
std::size_t decode_at(std::string_view s, std::size_t i, char32_t& out) {
  const auto b0 = static_cast<std::uint8_t>(s[i]);
  // The lead byte's high bits give the length: 0xE3 >> 4 is 14, so 3 bytes. A continuation byte
  // such as 0x80 matches no case and gives 0.
  std::size_t len = b0 < 0x80 ? 1 : (b0 >> 5) == 6 ? 2 : (b0 >> 4) == 14 ? 3 : (b0 >> 3) == 30 ? 4 : 0;
  if (len == 0 || i + len > s.size()) return 0;
  char32_t c = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<std::uint8_t>(s[i + k]);
    if ((b >> 6) != 2) return 0;
    c = (c << 6) | (b & 0x3F);
  }
  // The smallest code point for each length, indexed by length, which refuses overlong forms: 0xC0
  // 0xA0 decodes to 0x20, below 0x80.
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (c < kMin[len] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
  out = c;
  return len;
}

// Start of the code point that ends at `end` (exclusive), or `end` when none decodes.
std::size_t start_before(std::string_view s, std::size_t end, char32_t& out) {
  for (std::size_t len = 1; len <= 4 && len <= end; ++len) {
    const std::size_t at = end - len;
    char32_t c = 0;
    // The sequence must reach exactly to `end`: for 'a' followed by a stray 0x80, the try at 'a'
    // decodes 1 byte, not 2, and is passed over.
    if (decode_at(s, at, c) == len) {
      out = c;
      return at;
    }
  }
  return end;
}

}  // namespace

std::size_t white_space_length_at(std::string_view text, std::size_t at) {
  if (at >= text.size()) return 0;
  char32_t c = 0;
  const std::size_t len = decode_at(text, at, c);
  return len != 0 && is_white_space(c) ? len : 0;
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    char32_t c = 0;
    const std::size_t len = decode_at(text, begin, c);
    if (len == 0 || !is_white_space(c)) break;
    begin += len;
  }
  std::size_t end = text.size();
  while (end > begin) {
    char32_t c = 0;
    const std::size_t at = start_before(text, end, c);
    if (at == end || at < begin || !is_white_space(c)) break;
    end = at;
  }
  return text.substr(begin, end - begin);
}

bool is_blank(std::string_view text) { return trim_white_space(text).empty(); }

std::optional<std::string> trimmed_or_none(std::string_view text) {
  const std::string_view t = trim_white_space(text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

}  // namespace wendrill_core

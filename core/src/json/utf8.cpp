/*
 * Checks, repairs and encodes UTF-8. The prefix scan and the repair both step through multi-byte
 * text with sequence_at, so they agree on what counts as valid; the repair scans first and returns
 * a plain copy when nothing is wrong.
 */
#include "json/utf8.h"

#include <cstdint>

namespace wendrill_core::json {
namespace {

// Length of the valid sequence starting at `i`, or 0 when it is invalid; on
// failure `consumed` holds how many bytes form the maximal invalid subpart.
std::size_t sequence_at(std::string_view s, std::size_t i, std::size_t& consumed) {
  const auto b0 = static_cast<std::uint8_t>(s[i]);
  consumed = 1;
  if (b0 < 0x80) return 1;
  std::size_t len;
  // Only the second byte has a range that depends on the first: E0 needs A0 or more and F0 needs
  // 90 or more to rule out overlong forms, and F4 stops at 8F to stay within U+10FFFF.
  std::uint8_t lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k < len; ++k) {
    if (i + k >= s.size()) return 0;
    const auto b = static_cast<std::uint8_t>(s[i + k]);
    if (k == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return 0;
    // E2 82 41 fails at its third byte with consumed at 2, so the repair writes one U+FFFD for the
    // pair and keeps the 41.
    consumed = k + 1;
  }
  return len;
}

}  // namespace

std::size_t valid_utf8_prefix(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    if (static_cast<std::uint8_t>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    std::size_t consumed;
    const std::size_t n = sequence_at(bytes, i, consumed);
    if (n == 0) return i;
    i += n;
  }
  return i;
}

std::string make_valid_utf8(std::string_view bytes) {
  std::size_t good = valid_utf8_prefix(bytes);
  if (good == bytes.size()) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t consumed;
    const std::size_t n = sequence_at(bytes, i, consumed);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // consumed is at least 1, so the loop moves on even at a bad byte.
      i += consumed;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    // U+20AC becomes E2 82 AC here: the top 4 bits, then two groups of 6.
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace wendrill_core::json

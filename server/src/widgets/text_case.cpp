/*
 * Changes the case of UTF-8 text by decoding a code point, mapping it and appending it again as
 * UTF-8. ASCII is mapped by arithmetic and the rest through a C.UTF-8 locale; if that locale
 * cannot be made, the other characters keep their case.
 */
#include "widgets/text_case.h"

#include "json/utf8.h"

#include <locale.h>
#include <wctype.h>

#include <cstdint>

namespace wendrill::ui {
namespace {

// Decodes one code point at text[i], advancing i; U+FFFD for a bad sequence.
char32_t next_code_point(std::string_view text, std::size_t& i) {
  // The caller must pass i below text.size(), since the lead byte is read unchecked.
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char b0 = byte(i);
  int len = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || i + len > text.size()) {
    ++i;
    return 0xFFFD;
  }
  // The mask strips the length bits of the lead byte. For C3 9F, len is 2, C3 & 1F gives 3, and (3
  // << 6) | 1F gives U+00DF.
  char32_t cp = len == 1 ? b0 : b0 & (0x7F >> len);
  for (int k = 1; k < len; ++k) {
    const unsigned char b = byte(i + k);
    if ((b & 0xC0) != 0x80) {
      // Only the lead byte is skipped, so C3 41 gives U+FFFD and then "A".
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  i += len;
  // Rejects overlong forms, surrogates and values past U+10FFFF; C0 80 decodes to 0, below the
  // two-byte minimum of 0x80. The whole sequence has been skipped by then, so it yields one
  // U+FFFD.
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0xFFFD;
  return cp;
}

locale_t utf8_locale() {
  // Made once and never changed; the process's own locale is left alone.
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

}  // namespace

std::string to_upper(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const locale_t loc = utf8_locale();
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = next_code_point(text, i);
    if (cp < 0x80) {
      if (cp >= 'a' && cp <= 'z') cp -= 32;
    } else if (cp == 0xDF) {
      out += "SS";  // the one common letter whose capital is two letters
      continue;
    } else if (loc != static_cast<locale_t>(nullptr)) {
      cp = static_cast<char32_t>(towupper_l(static_cast<wint_t>(cp), loc));
    }
    wendrill_core::json::append_utf8(out, cp);
  }
  return out;
}

std::string to_lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const locale_t loc = utf8_locale();
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = next_code_point(text, i);
    if (cp < 0x80) {
      if (cp >= 'A' && cp <= 'Z') cp += 32;
    } else if (loc != static_cast<locale_t>(nullptr)) {
      cp = static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), loc));
    }
    wendrill_core::json::append_utf8(out, cp);
  }
  return out;
}

}  // namespace wendrill::ui

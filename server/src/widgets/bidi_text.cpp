/*
 * Reorders text with FriBidi for drawing left to right. A cheap scan for right-to-left code points
 * comes first, so other text skips the reordering and is returned unchanged. display_order works
 * on UTF-8 and drops the fill characters of joined letters; display_line works on code points and
 * keeps them, because its index map counts them. If FriBidi fails, both fall back to the stored
 * order.
 */
#include "widgets/bidi_text.h"

#include <fribidi.h>

#include <algorithm>
#include <vector>

namespace wendrill::ui {
namespace {

// Code points of scripts written right to left, and the marks that make text so.
bool right_to_left(std::uint32_t c) {
  return (c >= 0x0590 && c <= 0x08FF) || (c >= 0xFB1D && c <= 0xFDFF) || (c >= 0xFE70 && c <= 0xFEFF) ||
         (c >= 0x10800 && c <= 0x10FFF) || (c >= 0x1E800 && c <= 0x1EFFF) || c == 0x200F || c == 0x202B ||
         c == 0x202E || c == 0x2067;
}

}  // namespace

bool has_right_to_left(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0xC0) {  // ASCII, or a stray continuation byte
      ++i;
      continue;
    }
    // The lead byte gives the sequence length; a sequence cut off by the end of the text ends the
    // scan.
    const int n = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
    if (i + n > s.size()) break;
    // The mask keeps the lead byte's payload bits. Hebrew alef, D7 90, has n = 2: 0x17 shifted by
    // 6 plus 0x10 is 0x5D0, inside the first range.
    std::uint32_t c = b & (0x7F >> n);
    for (int k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    if (right_to_left(c)) return true;
    i += n;
  }
  return false;
}

std::string display_order(std::string_view s) {
  if (!has_right_to_left(s)) return std::string(s);
  // UTF-8 never holds more code points than bytes, so the byte count is room enough.
  std::vector<FriBidiChar> logical(s.size() + 1);
  const FriBidiStrIndex len = fribidi_charset_to_unicode(FRIBIDI_CHAR_SET_UTF8, s.data(),
                                                         static_cast<FriBidiStrIndex>(s.size()), logical.data());
  std::vector<FriBidiChar> visual(static_cast<std::size_t>(len) + 1);
  FriBidiParType direction = FRIBIDI_PAR_ON;  // the first strong letter's
  if (fribidi_log2vis(logical.data(), len, &direction, visual.data(), nullptr, nullptr, nullptr) == 0) {
    return std::string(s);
  }
  // Letters joined into one form (lam-alef) leave a fill character behind.
  const auto kept = std::remove(visual.begin(), visual.begin() + len, static_cast<FriBidiChar>(0xFEFF));
  const auto shown = static_cast<FriBidiStrIndex>(kept - visual.begin());
  // A code point takes at most four bytes in UTF-8; the extra one is for the terminating zero, and
  // the resize below trims the rest.
  std::string out(static_cast<std::size_t>(shown) * 4 + 1, '\0');
  const FriBidiStrIndex bytes = fribidi_unicode_to_charset(FRIBIDI_CHAR_SET_UTF8, visual.data(), shown, out.data());
  out.resize(static_cast<std::size_t>(bytes));
  return out;
}

std::string isolated(std::string_view s) {
  if (!has_right_to_left(s)) return std::string(s);
  return "\u2068" + std::string(s) + "\u2069";
}

DisplayLine display_line(std::u32string_view stored) {
  DisplayLine line;
  const auto n = static_cast<FriBidiStrIndex>(stored.size());
  line.shown.assign(stored);
  line.place.resize(stored.size());
  line.right_to_left.assign(stored.size(), false);
  // Start with each character in its own place, which is the whole answer for text without
  // right-to-left letters.
  for (FriBidiStrIndex i = 0; i < n; ++i) line.place[static_cast<std::size_t>(i)] = i;
  if (std::none_of(stored.begin(), stored.end(), [](char32_t c) { return right_to_left(c); })) return line;
  std::vector<FriBidiChar> logical(stored.begin(), stored.end());
  std::vector<FriBidiChar> visual(stored.size() + 1);
  std::vector<FriBidiLevel> levels(stored.size() + 1);
  FriBidiParType direction = FRIBIDI_PAR_ON;  // the first strong letter's
  if (fribidi_log2vis(logical.data(), n, &direction, visual.data(), line.place.data(), nullptr, levels.data()) == 0) {
    // The failed call may have written part of the map, so it is reset to match the stored text
    // still in shown.
    for (FriBidiStrIndex i = 0; i < n; ++i) line.place[static_cast<std::size_t>(i)] = i;
    return line;
  }
  // U+FEFF is not removed here: dropping it would shift the characters after it away from the
  // indices in place.
  line.shown.assign(visual.begin(), visual.begin() + n);
  // Odd embedding levels run right to left, even ones left to right: digits inside Hebrew have
  // level 2 and count as left to right.
  for (std::size_t i = 0; i < stored.size(); ++i) line.right_to_left[i] = (levels[i] & 1) != 0;
  return line;
}

std::string display_order_lines(std::string_view s) {
  if (!has_right_to_left(s)) return std::string(s);
  std::string out;
  std::size_t from = 0;
  while (true) {
    const std::size_t end = s.find('\n', from);
    // Each line is ordered by itself, so its direction comes from its own first strong letter. A
    // final '\n' leaves an empty last piece, which adds nothing.
    out += display_order(s.substr(from, end == std::string_view::npos ? std::string_view::npos : end - from));
    if (end == std::string_view::npos) break;
    out += '\n';
    from = end + 1;
  }
  return out;
}

}  // namespace wendrill::ui

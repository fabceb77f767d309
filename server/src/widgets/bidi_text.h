#pragma once
// Text in the order it is drawn. ImGui lays characters out left to right as they are
// stored; a name or a message in Hebrew or Arabic is stored in reading order, right
// to left, so drawn as stored it reads backwards. FriBidi's algorithm gives the
// picture's order of one line (and Arabic's joined letter forms); the direction
// is the first strong letter's, as for a line of its own. Any thread.
#include <string>
#include <string_view>
#include <vector>

namespace wendrill::ui {

// Whether the UTF-8 text holds a right-to-left letter or mark; a scan of its bytes.
bool has_right_to_left(std::string_view utf8);

// One line in display order; text without right-to-left letters comes back as it is.
std::string display_order(std::string_view utf8_line);

// The same for each line of a text broken into lines ('\n' stays where it is).
std::string display_order_lines(std::string_view utf8);

// For text that another program lays out, as a window manager lays out titles
// (itself in display order): a part holding right-to-left letters is set apart as a
// unit of its own direction (U+2068 ... U+2069), so it reads right to left without
// turning the text around it. Other text comes back as it is.
std::string isolated(std::string_view utf8);

// One line in display order with the way back to the stored text, for a field whose
// caret moves through the characters as stored: `shown` holds the characters as drawn
// (Arabic joined; U+FEFF where two letters became one), and for each stored character
// `place` gives its index in `shown` and `right_to_left` its direction.
struct DisplayLine {
  std::u32string shown;
  std::vector<int> place;
  std::vector<bool> right_to_left;
};
DisplayLine display_line(std::u32string_view stored);

}  // namespace wendrill::ui

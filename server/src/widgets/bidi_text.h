#pragma once
// Text in the order it is drawn. ImGui lays characters out left to right as they are
// stored; a name or a message in Hebrew or Arabic is stored in reading order, right
// to left, so drawn as stored it reads backwards. FriBidi's algorithm gives the
// picture's order of one line (and Arabic's joined letter forms); the direction
// is the first strong letter's, as for a line of its own. Any thread.
#include <string>
#include <string_view>

namespace wendrill::ui {

// Whether the UTF-8 text holds a right-to-left letter or mark; a scan of its bytes.
bool has_right_to_left(std::string_view utf8);

// One line in display order; text without right-to-left letters comes back as it is.
std::string display_order(std::string_view utf8_line);

// The same for each line of a text broken into lines ('\n' stays where it is).
std::string display_order_lines(std::string_view utf8);

}  // namespace wendrill::ui

#pragma once
// Input controls of the window's forms, dialogs and the Settings page, drawn at the cursor.
#include <imgui.h>

#include <string>

#include "widgets/theme.h"

namespace wendrill::ui {

// A single-line text field bound to `value`, `width_points` wide; the grey
// hint shows while it is empty (none when `hint` is null). True when edited,
// or, with ImGuiInputTextFlags_EnterReturnsTrue, when Enter was pressed in it.
bool text_field(const char* id, std::string& value, const char* hint, float width_points,
                ImGuiInputTextFlags flags = 0);

// A button with its own fill and text colour; a disabled one is greyed and
// never reports a click.
// Puts the cursor `gap_points` right of the last item, at `top` (screen y), for
// a second column of a form row. Unlike SameLine, the column's first label is
// not lowered to the text line of the field before it.
void beside_last_item(float top, float gap_points = 16);

bool coloured_button(const char* label, Rgba fill, Rgba text_colour, bool enabled = true);

// A plain button whose text has its own colour.
bool text_coloured_button(const char* label, Rgba text_colour);

}  // namespace wendrill::ui

#pragma once
// A form's error line and the field it is about, for both windows' forms. A refusal
// names its field, so the keyboard goes there once; the line goes as soon as that
// field's text is no longer the text that was refused. UI thread only.
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>

namespace wendrill::ui {

// The fields a refusal can point at.
enum class FormField : std::uint8_t { None, Link, Folder };

// Why a call the window made did nothing: the text to show and the field to mend.
struct Refusal {
  Refusal(std::string text, FormField field = FormField::None) : text(std::move(text)), field(field) {}
  std::string text;
  FormField field = FormField::None;
  friend bool operator==(const Refusal&, const Refusal&) = default;
};
std::ostream& operator<<(std::ostream& out, const Refusal& r);

struct FormError {
  Refusal refusal;
  std::string refused_text;    // the field's text when it was refused
  bool take_focus = true;      // the field takes the keyboard in the next frame
  int focus_asked_frame = -1;  // the frame that asked for it, until the cursor is placed
};

// The line for `refusal`, given the text its field held. A refusal that names no field
// is about the link: that is what to mend then.
FormError form_error(Refusal refusal, const std::string& link_text, const std::string& folder_text);

// Whether `field` takes the keyboard in this frame (once after a refusal); call right
// before drawing it, and SetKeyboardFocusHere when it does.
bool refused_field_takes_focus(std::optional<FormError>& error, FormField field);

// Call right after `field` is drawn (and after Browse filled it): once the field has the
// keyboard its cursor goes to the end, with nothing selected, so the next key mends the
// text instead of replacing it; the line goes once the text differs from what was refused.
void drop_error_when_changed(std::optional<FormError>& error, FormField field, const std::string& text);

}  // namespace wendrill::ui

#include "widgets/form_error.h"

#include <ostream>

namespace wendrill::ui {

std::ostream& operator<<(std::ostream& out, const Refusal& r) { return out << r.text; }

FormError form_error(Refusal refusal, const std::string& link_text, const std::string& folder_text) {
  if (refusal.field == FormField::None) refusal.field = FormField::Link;
  std::string refused = refusal.field == FormField::Folder ? folder_text : link_text;
  return FormError{std::move(refusal), std::move(refused), true};
}

bool refused_field_takes_focus(std::optional<FormError>& error, FormField field) {
  if (!error || error->refusal.field != field || !error->take_focus) return false;
  error->take_focus = false;
  return true;
}

void drop_error_when_changed(std::optional<FormError>& error, FormField field, const std::string& text) {
  if (error && error->refusal.field == field && error->refused_text != text) error.reset();
}

}  // namespace wendrill::ui

/*
 * Ties a form's error to the field it is about. form_error() keeps the refused text; each frame
 * the form calls refused_field_takes_focus() before drawing a field and drop_error_when_changed()
 * after it. The two share focus_asked_frame, which is set until the cursor is placed or the wait
 * runs out.
 */
#include "widgets/form_error.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <ostream>

namespace wendrill::ui {

std::ostream& operator<<(std::ostream& out, const Refusal& r) { return out << r.text; }

FormError form_error(Refusal refusal, const std::string& link_text, const std::string& folder_text) {
  // Left as None, the error would match neither Link nor Folder below, so those fields could
  // neither take focus nor clear it.
  if (refusal.field == FormField::None) refusal.field = FormField::Link;
  std::string refused = refusal.field == FormField::Folder ? folder_text : link_text;
  return FormError{std::move(refusal), std::move(refused), true};
}

bool refused_field_takes_focus(std::optional<FormError>& error, FormField field) {
  if (!error || error->refusal.field != field || !error->take_focus) return false;
  error->take_focus = false;
  error->focus_asked_frame = ImGui::GetFrameCount();
  return true;
}

void drop_error_when_changed(std::optional<FormError>& error, FormField field, const std::string& text) {
  if (!error || error->refusal.field != field) return;
  if (error->focus_asked_frame >= 0) {
    // Focus asked for in code selects the whole text, a frame after the ask.
    if (ImGui::IsItemActive()) {
      if (ImGuiInputTextState* state = ImGui::GetInputTextState(ImGui::GetItemID())) {
        state->ClearSelection();
        state->Stb.cursor = state->CurLenW;
        state->CursorAnimReset();
      }
      error->focus_asked_frame = -1;
    } else if (ImGui::GetFrameCount() > error->focus_asked_frame + 2) {
      // Asked for in frame 10, the wait ends from frame 13 on.
      error->focus_asked_frame = -1;  // the keyboard went elsewhere
    }
  }
  if (error->refused_text != text) error.reset();
}

}  // namespace wendrill::ui

#include "widgets/keyboard.h"

#include <imgui.h>
#include <imgui_internal.h>

namespace wendrill::ui {

void keyboard_frame_start() {
  ImGuiContext& g = *ImGui::GetCurrentContext();
  // A Tab press has just asked for the next text field; let it stop at every
  // control instead, and go on from a focused control rather than start over.
  const bool tab_request = g.NavMoveScoringItems && (g.NavMoveFlags & ImGuiNavMoveFlags_Tabbing) != 0 &&
                           (g.NavMoveFlags & ImGuiNavMoveFlags_FocusApi) == 0;
  if (tab_request) {
    g.NavMoveFlags |= ImGuiNavMoveFlags_FocusApi;
    if (g.NavTabbingDir == 0 && g.NavId != 0 && !g.NavDisableHighlight) g.NavTabbingDir = +1;
  }
  // Enter on a control that is not being edited: press it.
  if (g.NavActivateInputId != 0 && g.NavActivateInputId == g.NavId && g.ActiveId == 0 &&
      ImGui::IsKeyPressed(g.IO.KeyMap[ImGuiKey_Enter], false)) {
    g.NavActivateId = g.NavActivateDownId = g.NavActivatePressedId = g.NavActivateInputId;
  }
  // Escape in a text field: leave it before the field sees the key, so what
  // was typed (already in the bound text) stays.
  if (g.ActiveId != 0 && g.InputTextState.ID == g.ActiveId &&
      ImGui::IsKeyPressed(g.IO.KeyMap[ImGuiKey_Escape], false)) {
    const ImGuiID field = g.ActiveId;
    ImGuiWindow* window = g.ActiveIdWindow;
    ImGui::ClearActiveID();
    if (window != nullptr) ImGui::SetFocusID(field, window);
    g.NavDisableHighlight = false;  // the ring shows where the keyboard is
  }
}

void focus_when_shown(const char* key) {
  ImGuiStorage* seen = ImGui::GetStateStorage();
  const ImGuiID id = ImGui::GetID(key);
  const int frame = ImGui::GetFrameCount();
  if (seen->GetInt(id, -2) != frame - 1) ImGui::SetKeyboardFocusHere();
  seen->SetInt(id, frame);
}

void focus_last_item() {
  ImGuiContext& g = *ImGui::GetCurrentContext();
  if (g.LastItemData.ID == 0) return;
  ImGui::SetFocusID(g.LastItemData.ID, g.CurrentWindow);
  g.NavDisableHighlight = false;
}

void focus_last_item_when_shown(const char* key) {
  // A popup that appears picks its first control for the keyboard a frame later
  // unless told this one is its default.
  ImGui::SetItemDefaultFocus();
  ImGuiStorage* seen = ImGui::GetStateStorage();
  const ImGuiID id = ImGui::GetID(key);
  const int frame = ImGui::GetFrameCount();
  if (seen->GetInt(id, -2) != frame - 1) focus_last_item();
  seen->SetInt(id, frame);
}

bool ctrl_key_pressed(int key) {
  const ImGuiIO& io = ImGui::GetIO();
  return io.KeyCtrl && !io.KeyAlt && !io.KeyShift && ImGui::IsKeyPressed(key, false);
}

}  // namespace wendrill::ui

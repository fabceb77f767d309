#pragma once
// Keyboard use of both windows on top of ImGui's keyboard navigation. UI
// thread only, inside a frame.
namespace wendrill::ui {

// Call first in a frame's layout, after NewFrame. Tab moves to the next
// control of any kind (ImGui's own Tab visits text fields only), also from a
// focused button; Enter presses the focused button or checkbox as Space does;
// Escape leaves a text field and keeps what was typed in it (ImGui's field
// puts its old text back).
void keyboard_frame_start();

// Gives the keyboard to the next item when `key` was not passed here in the
// frame before: a field that has just appeared takes the typing.
void focus_when_shown(const char* key);

// Gives the keyboard to the item drawn last, with its ring showing: the control
// that takes the place of one that went away (a removed row's) keeps the user's
// place.
void focus_last_item();

// focus_last_item() on the first frame of a run of frames passing `key` here:
// a dialog that opens with its safe button taking the keyboard.
void focus_last_item_when_shown(const char* key);

// Ctrl held with the letter key (a GLFW key code, as the GLFW backend fills
// ImGuiIO), pressed in this frame.
bool ctrl_key_pressed(int key);

}  // namespace wendrill::ui

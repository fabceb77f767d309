/*
 * Lets a folder be typed or picked, with one picker shared by all the folder fields. A click on
 * "Browse" records which field asked and starts the run; poll_folder_pick later takes the answer
 * and writes it to that field's text.
 */
#include "ui/folder_field.h"

#include <imgui.h>

#include "widgets/form_widgets.h"
#include "widgets/widgets.h"
#include "window/window_session.h"

namespace wendrill::ui {
namespace {

// Looked up anew at each poll and not stored, since the dialog's text lives inside the modal and
// disappears with it. Null means that dialog is not open.
std::string* field_text(MainApp& app, FolderField field) {
  switch (field) {
    case FolderField::NewDownload: return &app.new_download.texts.save_dir;
    case FolderField::BrowserPrompt: {
      BrowserPrompt* p = app.modal.get<BrowserPrompt>();
      return p != nullptr ? &p->folder : nullptr;
    }
    case FolderField::Settings: return &app.settings.edit.download_dir;
  }
  return nullptr;
}

}  // namespace

bool folder_picker_row(MainApp& app, std::string& folder, FolderField field, float width_points,
                       std::optional<FormError>* refused) {
  // Sets the rows of different fields apart, as they share the labels "##folder" and "Browse".
  ImGui::PushID(static_cast<int>(field));
  const bool enter = text_field("##folder", folder, nullptr, width_points, ImGuiInputTextFlags_EnterReturnsTrue);
  if (refused != nullptr) drop_error_when_changed(*refused, FormField::Folder, folder);
  ImGui::SameLine();
  // Read once: a click below starts a run, and testing again would call EndDisabled without its
  // BeginDisabled.
  const bool busy = app.folder_pick.run != nullptr;
  if (busy) ImGui::BeginDisabled();
  if (button("Browse")) start_folder_pick(app, field);
  if (busy) ImGui::EndDisabled();
  if (busy && app.folder_pick.field == field) {
    ImGui::SameLine();
    spinner(7);
  }
  ImGui::PopID();
  return enter;
}

void start_folder_pick(MainApp& app, FolderField field) {
  if (app.folder_pick.run) return;
  app.folder_pick.field = field;
  // The callback requests a repaint, so that a frame comes round to poll for the answer.
  app.folder_pick.run = std::make_unique<FolderPickRun>(app.hooks.desktop.pick_folder, [] { request_repaint(); });
}

void poll_folder_pick(MainApp& app) {
  FolderPick& pick = app.folder_pick;
  if (!pick.run) return;
  std::string* target = field_text(app, pick.field);
  if (target == nullptr) {
    pick.run.reset();  // closes the picker: what it would choose has nowhere to go
    return;
  }
  std::optional<FolderChoice> answer = pick.run->answer();
  if (!answer) return;
  // Ends the run for every outcome, which enables "Browse" again; the answer is already held
  // locally.
  pick.run.reset();
  switch (answer->outcome) {
    case FolderChoice::Outcome::Chosen: *target = std::move(answer->folder); break;
    case FolderChoice::Outcome::Cancelled: break;
    case FolderChoice::Outcome::Unavailable:
      set_status_message(app, "No folder picker found: install zenity or kdialog");
      break;
  }
}

}  // namespace wendrill::ui

/*
 * Turns a typed link and its options into a job, and follows the add from one frame to the next.
 * Drawing edits the texts and records a wish to start in PageIntents; apply_page_intents then
 * calls start_download_from_form, which checks the link and the folder and keeps the pending call
 * in `starting`. poll_form_download takes the answer, and either closes the form or stores an
 * error. The next drawing shows that error and moves the keyboard to the field it names.
 */
#include "ui/new_download_form.h"

#include <imgui.h>

#include "app/save_folder_rule.h"
#include "base/white_space.h"
#include "ui/folder_field.h"
#include "ui/main_window.h"
#include "ui/typed_number.h"
#include "widgets/form_widgets.h"
#include "window/size_probe.h"
#include "widgets/widgets.h"
#include "window/window_session.h"

namespace wendrill::ui {
namespace {

void field_label(const char* s) { text(s, kBodySize, palette::kText); }

// Wrapped at the form's width: a folder's path can be long.
void error_line(const std::string& s) {
  // ImGui takes the wrap position as an x inside the window, so the width is added to the cursor's
  // x.
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + pt(440));
  text(s, kBodySize, palette::kDanger);
  ImGui::PopTextWrapPos();
}

}  // namespace

// The request gets its own copies, so the form still holds what was typed if the add is refused.
wendrill_core::NewDownload form_request(const NewDownloadTexts& form) {
  wendrill_core::NewDownload r;
  r.url = std::string(wendrill_core::trim_white_space(form.url));
  r.filename = wendrill_core::trimmed_or_none(form.filename);
  r.chunks = parse_typed_u32(form.chunks);  // not trimmed: " 8" means the default
  r.save_dir = form_save_folder_or_none(form.save_dir);
  r.expected_checksum = wendrill_core::trimmed_or_none(form.checksum);
  r.speed_limit_bps = speed_limit_from_text(form.speed_limit);
  r.auto_delete_after_secs = hours_from_text(form.auto_delete);
  return r;
}

void start_download_from_form(MainApp& app) {
  // Enter in a field asks for a start even while the button is disabled, so this test is what
  // keeps a second add from replacing the one still pending.
  if (app.new_download.starting) return;
  const NewDownloadTexts& f = app.new_download.texts;
  if (wendrill_core::is_blank(f.url)) {
    app.new_download.error = form_error(Refusal("Paste a file URL first.", FormField::Link), f.url, f.save_dir);
    return;
  }
  wendrill_core::NewDownload request = form_request(f);
  if (auto refused = save_folder_refusal(f.save_dir, "Save to")) {
    app.new_download.error = form_error(Refusal(std::move(*refused), FormField::Folder), f.url, f.save_dir);
    return;
  }
  // Both checks have passed, so an earlier refusal no longer applies. If the add itself fails,
  // poll_form_download stores a new one.
  app.new_download.error.reset();
  app.new_download.starting = app.hooks.jobs.create_job(std::move(request));
}

void poll_form_download(MainApp& app) {
  // Two layers: an empty optional means there is no answer to handle in this frame, and the result
  // inside tells a created job from a refusal.
  std::optional<CallResult<Job>> created = take_answer(app.new_download.starting);
  if (!created) return;
  NewDownloadTexts& f = app.new_download.texts;
  if (!*created) {
    app.new_download.error = form_error(std::move(*created).error(), f.url, f.save_dir);
    return;
  }
  app.new_download.open = false;
  // Only the texts that belong to one file are cleared. The folder, chunks, speed limit and
  // auto-delete time stay for the next download.
  f.url.clear();
  f.filename.clear();
  f.checksum.clear();
  set_status_message(app, "Download started");
  refresh_jobs(app);
}

void new_download_dialog(MainApp& app, PageIntents& intents) {
  NewDownloadTexts& f = app.new_download.texts;
  // An empty item that keeps the content at least 460 points wide, a little more than the 440 of
  // the widest fields.
  ImGui::Dummy(ImVec2(pt(460), 0));
  label(heading_medium("New download"));
  space(8);
  field_label("File URL");
  // The user pastes at once: the link field takes the keyboard when the form opens.
  std::optional<FormError>& error = app.new_download.error;
  // SetKeyboardFocusHere acts on the next widget, so it has to come directly before the field.
  if (refused_field_takes_focus(error, FormField::Link) || ImGui::IsWindowAppearing()) ImGui::SetKeyboardFocusHere();
  // Enter in any field starts the download.
  bool enter = text_field("##new-url", f.url, "https://", 440, ImGuiInputTextFlags_EnterReturnsTrue);
  // Runs after the field, so that it sees the text as edited in this frame.
  drop_error_when_changed(error, FormField::Link, f.url);
  start_size_probe(app.new_download.size_probe, app.hooks.jobs.probe_link_size, f.url, {});
  // The line is there even when empty: a size that arrives must not move the buttons
  // under the user's pointer.
  text(size_probe_text(app.new_download.size_probe), 12, palette::kAccent);
  field_label("Filename (optional)");
  // The field stands left of `||` here and below: with `enter` first, a true value would skip the
  // call and the field would not be drawn in that frame.
  enter = text_field("##new-filename", f.filename, nullptr, 440, ImGuiInputTextFlags_EnterReturnsTrue) || enter;
  field_label("Save to");
  if (refused_field_takes_focus(error, FormField::Folder)) ImGui::SetKeyboardFocusHere();
  enter = folder_picker_row(app, f.save_dir, FolderField::NewDownload, 360, &error) || enter;
  // A folder's refusal shows beside its field; the rest at the foot of the form.
  if (error && error->refusal.field == FormField::Folder) error_line(error->refusal.text);
  // The height at which the first group starts, taken before it is drawn, so that the second group
  // can be placed level with it.
  const float row_top = ImGui::GetCursorScreenPos().y;
  ImGui::BeginGroup();
  field_label("Chunks");
  enter = text_field("##new-chunks", f.chunks, nullptr, 120, ImGuiInputTextFlags_EnterReturnsTrue) || enter;
  ImGui::EndGroup();
  beside_last_item(row_top, 8);
  ImGui::BeginGroup();
  field_label("Speed limit KB/s");
  enter = text_field("##new-speed", f.speed_limit, "Unlimited", 160, ImGuiInputTextFlags_EnterReturnsTrue) || enter;
  ImGui::EndGroup();
  field_label("Auto-delete after hours");
  enter = text_field("##new-auto-delete", f.auto_delete, "Keep forever", 160, ImGuiInputTextFlags_EnterReturnsTrue) ||
          enter;
  field_label("Expected checksum (optional)");
  enter = text_field("##new-checksum", f.checksum, "SHA-256, SHA-1 or MD5, for example sha256:ab12...", 440,
                     ImGuiInputTextFlags_EnterReturnsTrue) ||
          enter;
  if (error && error->refusal.field != FormField::Folder) error_line(error->refusal.text);
  space(8);
  // Only `open` changes here; the typed texts and a pending add are left as they are.
  if (button("Cancel##new-download")) app.new_download.open = false;
  ImGui::SameLine();
  if (coloured_button("Start download##new-download", palette::kAccent, palette::kOnAccent,
                      !app.new_download.starting) ||
      enter) {
    intents.start_form_download = true;
  }
}

}  // namespace wendrill::ui

/*
 * Draws the form and edits the app's fields in place, so whatever was typed this frame is already
 * what the size probe receives below. A finished submit is collected before anything is drawn,
 * because it can change the stage and end the form. Browse, Cancel and start are only noted in the
 * intents; no request for the job is sent from here.
 */
#include "dialog/new_download_window.h"

#include <imgui.h>

#include <algorithm>

#include "widgets/form_error.h"
#include "widgets/form_widgets.h"
#include "widgets/keyboard.h"
#include "window/size_probe.h"
#include "widgets/theme.h"
#include "widgets/widgets.h"
#include "window/window_session.h"

namespace wendrill {
namespace {

using namespace wendrill::ui;

void window_field_label(const char* s) { text(s, 10.5f, palette::kMuted); }

// ImGui reports pixels while the field widgets take their width in points, hence the division.
float full_width_points() { return ImGui::GetContentRegionAvail().x / kPixelsPerPoint; }

}  // namespace

void new_download_form(DownloadWindowApp& app, WindowIntents& intents) {
  take_submit_result(app);
  if (app.stage == Stage::Following) return;
  NewDownloadFields& f = app.form;

  label(heading_medium("New download"));
  space(10);
  window_field_label("File URL");
  focus_when_shown("url-focus");
  std::optional<FormError>& error = app.form_error;
  // This has to come before the field: SetKeyboardFocusHere acts on the next widget drawn.
  if (refused_field_takes_focus(error, FormField::Link)) ImGui::SetKeyboardFocusHere();
  // Enter in any field starts the download.
  bool enter = text_field("##url", f.url_text, nullptr, full_width_points(), ImGuiInputTextFlags_EnterReturnsTrue);
  drop_error_when_changed(error, FormField::Link, f.url_text);
  take_size_probe(app.size_probe);  // a finding set since the last frame
  // Runs on every frame the form is drawn, with the captured password put back where it applies
  // and the same headers the job would carry.
  start_size_probe(app.size_probe, app.probes->starter(), form_link(f), form_headers(f));
  text(size_probe_text(app.size_probe), 12, palette::kAccent);  // the line is there even when empty
  space(4);
  window_field_label("Filename (optional)");
  // The field stands left of `|| enter` on purpose: the other way round, an Enter caught in an
  // earlier field would short-circuit and this field would not be drawn that frame. The fields
  // below follow the same order.
  enter =
      text_field("##filename", f.filename_text, nullptr, full_width_points(), ImGuiInputTextFlags_EnterReturnsTrue) ||
      enter;
  space(4);
  window_field_label("Save to");
  if (refused_field_takes_focus(error, FormField::Folder)) ImGui::SetKeyboardFocusHere();
  // The 90 points taken off leave room for Browse on the same line; the floor of 0 keeps a very
  // narrow window from giving a negative width.
  enter = text_field("##save-to", f.save_dir_text, nullptr, std::max(0.0f, full_width_points() - 90),
                     ImGuiInputTextFlags_EnterReturnsTrue) ||
          enter;
  drop_error_when_changed(error, FormField::Folder, f.save_dir_text);
  ImGui::SameLine();
  if (button("Browse")) intents.browse = true;
  // A folder's refusal shows beside its field; the rest above the buttons.
  if (error && error->refusal.field == FormField::Folder) {
    text(error->refusal.text, 12, palette::kDanger, FontFamily::Proportional, true);
  }
  space(4);
  space(4);
  window_field_label("Expected checksum (optional)");
  enter = text_field("##checksum", f.checksum_text, "sha256:...", full_width_points(),
                     ImGuiInputTextFlags_EnterReturnsTrue) ||
          enter;
  space(4);
  ImGui::Checkbox("Keep this as my default location and stop asking", &f.keep_default);
  // Takes every refusal not tied to the folder, those about the link included.
  if (error && error->refusal.field != FormField::Folder) {
    text(error->refusal.text, 12, palette::kDanger, FontFamily::Proportional, true);
  }
  space(10);
  if (button("Cancel")) intents.close = true;
  ImGui::SameLine();
  const char* start_label = app.submitting ? "Starting...##start" : "Start download##start";
  if (coloured_button(start_label, palette::kAccent, palette::kOnAccent, !app.submitting) || enter)
    intents.start = true;
}

}  // namespace wendrill

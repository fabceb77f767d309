#include "ui/new_download_form.h"

#include <imgui.h>

#include "app/save_folder_rule.h"
#include "base/white_space.h"
#include "ui/folder_field.h"
#include "ui/main_window.h"
#include "ui/typed_number.h"
#include "widgets/form_widgets.h"
#include "widgets/size_probe.h"
#include "widgets/widgets.h"
#include "widgets/window_session.h"

namespace wendrill::ui {
namespace {

void field_label(const char* s) { text(s, kBodySize, palette::kText); }

}  // namespace

wendrill_core::NewDownload form_request(const NewDownloadForm& form) {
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
  if (app.download_starting) return;
  if (wendrill_core::is_blank(app.new_download.url)) {
    app.new_download_error = "Paste a file URL first.";
    app.new_download.focus_url = true;
    return;
  }
  wendrill_core::NewDownload request = form_request(app.new_download);
  if (auto refused = save_folder_refusal(request.save_dir)) {
    app.new_download_error = std::move(*refused);
    app.new_download.focus_save_dir = true;
    return;
  }
  app.download_starting = true;
  app.new_download_error.reset();
  auto created = app.hooks.jobs.create_job(std::move(request));
  app.download_starting = false;
  if (!created) {
    app.new_download_error = created.error();
    app.new_download.focus_url = true;  // the link is what to mend
    return;
  }
  app.new_download_open = false;
  app.new_download.url.clear();
  app.new_download.filename.clear();
  app.new_download.checksum.clear();
  set_status_message(app, "Download started");
  refresh_jobs(app);
}

void new_download_dialog(MainApp& app, PageIntents& intents) {
  NewDownloadForm& f = app.new_download;
  ImGui::Dummy(ImVec2(pt(460), 0));
  label(heading_medium("New download"));
  space(8);
  field_label("File URL");
  // The user pastes at once: the link field takes the keyboard when the form opens.
  if (ImGui::IsWindowAppearing() || f.focus_url) ImGui::SetKeyboardFocusHere();
  f.focus_url = false;
  // Enter in any field starts the download.
  bool enter = text_field("##new-url", f.url, "https://", 440, ImGuiInputTextFlags_EnterReturnsTrue);
  start_size_probe(app.size_probe, ProbeRepaint{[] {}, [] { request_repaint(); }}, f.url, {});
  if (const std::string s = size_probe_text(*app.size_probe.slot); !s.empty()) text(s, 12, palette::kAccent);
  field_label("Filename (optional)");
  enter = text_field("##new-filename", f.filename, nullptr, 440, ImGuiInputTextFlags_EnterReturnsTrue) || enter;
  field_label("Save to");
  if (f.focus_save_dir) ImGui::SetKeyboardFocusHere();
  f.focus_save_dir = false;
  enter = folder_picker_row(app, f.save_dir, FolderField::NewDownload) || enter;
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
  if (app.new_download_error) text(*app.new_download_error, kBodySize, palette::kDanger);
  space(8);
  if (button("Cancel##new-download")) app.new_download_open = false;
  ImGui::SameLine();
  if (coloured_button("Start download##new-download", palette::kAccent, palette::kOnAccent, !app.download_starting) ||
      enter) {
    intents.start_form_download = true;
  }
}

}  // namespace wendrill::ui

#include "ui/settings_page.h"

#include <imgui.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <future>

#include "app/save_folder_rule.h"
#include "ui/folder_field.h"
#include "ui/settings_model.h"
#include "ui/settings_sections.h"
#include "widgets/font_set.h"
#include "widgets/form_widgets.h"
#include "widgets/widgets.h"

namespace wendrill::ui {
namespace {

void labelled_field(const char* title, const char* id, std::string& value, float width_points) {
  ImGui::BeginGroup();
  text(title);
  text_field(id, value, nullptr, width_points);
  ImGui::EndGroup();
}

bool save_button() {
  ImGui::PushStyleColor(ImGuiCol_Button, palette::kAccent.vec4());
  ImGui::PushStyleColor(ImGuiCol_ButtonHovered, palette::kAccent.vec4());
  ImGui::PushStyleColor(ImGuiCol_ButtonActive, palette::kAccent.vec4());
  ImGui::PushStyleColor(ImGuiCol_Text, palette::kOnAccent.vec4());
  const char* label = "Save settings";
  const ImVec2 t = ImGui::CalcTextSize(label);
  const ImVec2 pad = ImGui::GetStyle().FramePadding;
  const bool clicked = button(label, ImVec2(std::max(pt(140), t.x + 2 * pad.x), std::max(pt(36), t.y + 2 * pad.y)));
  ImGui::PopStyleColor(4);
  return clicked;
}

void general_section(MainApp& app) {
  SettingsEdit& e = app.settings.edit;
  std::optional<FormError>& refused = app.settings.work.folder_error;
  text("Download location");
  if (refused_field_takes_focus(refused, FormField::Folder)) {
    ImGui::SetScrollHereY(0.2f);  // the field is at the top; "Save settings" at the foot
    ImGui::SetKeyboardFocusHere();
  }
  (void)folder_picker_row(app, e.download_dir, FolderField::Settings, 420, &refused);
  if (refused) {
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + pt(520));
    text(refused->refusal.text, kBodySize, palette::kDanger);
    ImGui::PopTextWrapPos();
  }
  space(8);
  const float row_top = ImGui::GetCursorScreenPos().y;
  labelled_field("Default chunks", "##default-chunks", e.chunks, 120);
  beside_last_item(row_top);  // both labels on one line
  labelled_field("Max concurrent jobs", "##max-concurrent", e.max_concurrent, 120);
  space(8);
  text("Global speed limit (KB/s, empty = unlimited)");
  text_field("##global-speed-limit", e.speed_limit, nullptr, 220);
  space(8);
  text("Auto-delete completed files after (hours, empty = keep)");
  text_field("##auto-delete", e.auto_delete, nullptr, 220);
  space(8);
  ImGui::Checkbox("Start with Windows / keep background service", &e.autostart);
  space(4);
  ImGui::Checkbox("Ask where to save browser downloads (show the location dialog)", &e.prompt_save_location);
  help_text("Uncheck to start browser captures immediately in the default location.");
  space(4);
  ImGui::Checkbox("Show a download window when a download starts (instead of opening the app)",
                  &e.show_download_dialog);
  space(10);
  ImGui::Separator();
  space(6);
}

void checks_section(MainApp& app) {
  SettingsEdit& e = app.settings.edit;
  section_heading("Checks after download");
  ImGui::Checkbox("Scan finished files with Microsoft Defender", &e.scan_defender);
  ImGui::Checkbox("Calculate a SHA-256 checksum for every file", &e.always_checksum);
  ImGui::Checkbox("Look for a published checksum next to the link (.sha256, .md5) and verify it",
                  &e.auto_find_checksum);
  help_text("You can also paste an expected checksum when you add a download.");
  space(6);
  space(12);
}

}  // namespace

void help_text(std::string_view s) { text(s, 12, palette::kMuted, FontFamily::Proportional, true); }

float card_room() { return std::max(0.0f, ImGui::GetContentRegionAvail().x - pt(14) - pt(1)); }

void section_separator() {
  space(6);
  // Inside the card only: a separator of the toolkit spans the whole window, through the
  // card's margin and edge.
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const float right = at.x + card_room();
  ImGui::GetWindowDrawList()->AddLine(ImVec2(at.x, at.y), ImVec2(std::max(at.x, right), at.y),
                                      ImGui::GetColorU32(ImGuiCol_Separator));
  ImGui::Dummy(ImVec2(0, 1));
  space(6);
}

void section_heading(std::string_view s) { label(heading_medium(s)); }

void settings_page(MainApp& app) {
  label(heading_large("Engine settings"));
  space(12);
  FrameStyle card;
  card.fill = palette::kWindow;
  card.outline = palette::kOutline;
  card.outline_width = 1;
  card.radius = 12;
  card.margin = ImVec4(14, 14, 14, 14);
  // One point short of the page, so the outline's right edge is drawn (as on PageCard).
  card.min_width = std::max(0.0f, ImGui::GetContentRegionAvail().x / kPixelsPerPoint - 28 - 1);
  {
    Frame f(card);
    general_section(app);
    bonding_section(app);
    section_separator();
    schedule_section(app);
    section_separator();
    file_rules_section(app);
    section_separator();
    checks_section(app);
    if (save_button()) commit_settings(app);
    SettingsWork& w = app.settings.work;
    if (w.saving) {
      ImGui::SameLine();
      spinner(8);
    } else if (w.message) {
      // Beside the button just clicked, where the eye is, and scrolled into view: the
      // page's foot may be below the window's edge.
      ImGui::SameLine();
      ImGui::AlignTextToFramePadding();
      const float wrap = std::max(pt(120), ImGui::GetContentRegionAvail().x - pt(16));
      ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + wrap);
      text(*w.message, kBodySize, w.message_failed ? palette::kDanger : palette::kSuccess);
      ImGui::PopTextWrapPos();
      if (w.message_new) {
        ImGui::SetScrollHereY(1.0f);
        w.message_new = false;
      }
    }
  }
}

void commit_settings(MainApp& app) {
  SettingsWork& w = app.settings.work;
  if (w.saving) return;
  w.saving_edit = app.settings.edit;
  w.saving = app.hooks.settings.commit_settings([edit = app.settings.edit, base = w.edit_base](AppSettings current) {
    AppSettings next = merge_settings_edit(current, edit, base);
    next.download_dir = form_save_folder(next.download_dir);  // "~/" is the home folder, as in the forms
    return next;
  });
}

void start_settings_edit(MainApp& app, const AppSettings& settings) {
  app.settings.edit = settings_edit_copies(settings);
  app.settings.work.edit_base = app.settings.edit;
  app.settings.work.seen = settings;
  app.updates.ignored_version = settings.ignored_update_version;
}

void follow_shared_settings(MainApp& app) {
  SettingsWork& w = app.settings.work;
  if (w.saving || !w.quick_changes.empty()) return;
  AppSettings shared = app.hooks.settings.read_settings();
  if (shared == w.seen) return;
  app.updates.ignored_version = shared.ignored_update_version;
  // Unsaved edits stay; the shared record is looked at again once they are gone.
  if (app.settings.edit == w.edit_base) start_settings_edit(app, shared);
}

void start_adapter_listing(MainApp& app) {
  SettingsWork& w = app.settings.work;
  if (w.listing) return;
  w.listing = app.hooks.settings.list_adapters();
}

void poll_settings_work(MainApp& app) {
  SettingsWork& w = app.settings.work;
  if (std::optional<SettingsSaved> result = take_answer(w.saving)) {
    if (!*result) {
      Refusal refusal = std::move(*result).error();
      if (refusal.field == FormField::Folder) {
        // Shown beside the field, which takes the keyboard; nothing under the button.
        w.folder_error = form_error(std::move(refusal), {}, w.saving_edit.download_dir);
        w.message.reset();
      } else {
        w.message = std::move(refusal.text);
        w.message_new = true;
        w.message_failed = true;
      }
    } else if (app.settings.edit == w.saving_edit) {
      // The page shows what was stored: the edits as the record reads them back, and
      // what was changed meanwhile elsewhere and merged in.
      start_settings_edit(app, **result);
      w.message = "Settings saved";
      w.message_new = true;
      w.message_failed = false;
      set_status_message(app, "Settings saved");
    } else {
      // Typed on while saving: those edits stay, unsaved; the rest is in step with what
      // was stored.
      w.edit_base = w.saving_edit;
      w.seen = std::move(**result);
      w.message = "Settings saved";
      w.message_new = true;
      w.message_failed = false;
      set_status_message(app, "Settings saved");
    }
  }
  if (w.listing && w.listing->wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
    try {
      w.adapters = w.listing->get();
    } catch (const std::exception&) {
      // No list: the page shows the adapters it had.
    }
    w.listing.reset();
  }
  for (auto it = w.quick_changes.begin(); it != w.quick_changes.end();) {
    if (it->result.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      ++it;
      continue;
    }
    std::optional<Pending<AppSettings>> result(std::move(it->result));
    SettingsSaved saved = take_answer(result).value_or(wendrill_core::fail(Refusal("the settings change broke off")));
    const QuickSettingsChange::From from = it->from;
    it = w.quick_changes.erase(it);
    if (!saved) {
      set_status_message(app, saved.error().text);
    } else if (from == QuickSettingsChange::From::KeepDefault) {
      // The Settings page shows the new default; these two are not the user's unsaved edits.
      for (SettingsEdit* e : {&app.settings.edit, &w.edit_base}) {
        e->prompt_save_location = false;
        e->download_dir = saved->download_dir;
      }
      set_status_message(app, "Default location saved \u2014 later downloads start automatically");
    }
  }
}

}  // namespace wendrill::ui

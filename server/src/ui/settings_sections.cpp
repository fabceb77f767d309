/*
 * Draws the link bonding, schedule and file rule sections inside the card that settings_page
 * opens. The widgets write straight into app.settings.edit, and the stored settings stay as they
 * are until commit_settings merges those edits. Lists are drawn from the edit copies anew each
 * frame, so a rule added or removed shows its effect on the next one. The bonding and file rule
 * sections stop after their switch and help text while switched off, leaving the values below
 * untouched.
 */
#include "ui/settings_sections.h"

#include <imgui.h>

#include <algorithm>
#include <optional>
#include <string>

#include "ui/settings_model.h"
#include "ui/settings_page.h"
#include "widgets/field_text.h"
#include "widgets/font_set.h"
#include "widgets/form_widgets.h"
#include "widgets/widgets.h"

namespace wendrill::ui {
namespace {

// Puts the next item of `width` pixels on the same line when it still fits.
class SettingsWrapRow {
 public:
  // Make the object while the cursor is at the row's left end: the right edge is fixed here, in
  // the same window coordinates that next() compares.
  SettingsWrapRow() : right_(ImGui::GetCursorPosX() + ImGui::GetContentRegionAvail().x) {}
  // Call before each item, with the width the item will have. The first call only notes that the
  // row has begun, as the cursor is already in place. A negative spacing means the style's own.
  void next(float width, float spacing = -1) {
    if (first_) {
      first_ = false;
      return;
    }
    ImGui::SameLine(0, spacing);
    // SameLine has already moved the cursor to where the item would start. With the edge at 400, a
    // start at 350 and a width of 80, the item would end at 430, so it goes to the next line.
    if (ImGui::GetCursorPosX() + width > right_) ImGui::NewLine();
  }

 private:
  float right_;
  bool first_ = true;
};

float frame_width(float content_width) { return content_width + 2 * ImGui::GetStyle().FramePadding.x; }
float text_width(const char* s) { return ImGui::CalcTextSize(s).x; }
// Adds up the parts ImGui draws for a labelled checkbox: a square as high as a frame, the inner
// gap and the label. The wrap row needs this before the box exists.
float checkbox_width(const std::string& label) {
  return ImGui::GetFrameHeight() + ImGui::GetStyle().ItemInnerSpacing.x + text_width(label.c_str());
}

// A checkbox on membership of `text` in `set`.
void member_checkbox(const std::string& label, std::set<std::string>& set, const std::string& text) {
  // The set is the only lasting state; `on` is a copy made each frame and written back only on a
  // click.
  bool on = set.count(text) != 0;
  if (ImGui::Checkbox(label.c_str(), &on)) set_member(set, text, on);
}

// The limit field: shows the rule's limit, and every edit stores what it reads
// as (or none) and puts that back into the field at once.
int limit_edit(ImGuiInputTextCallbackData* data) {
  // rule_card passes the address of the rule's limit, which must stay valid while the input is
  // drawn.
  auto* limit = static_cast<std::optional<std::uint64_t>*>(data->UserData);
  *limit = rule_limit_from_text(std::string_view(data->Buf, static_cast<std::size_t>(data->BufTextLen)));
  const std::string shown = rule_limit_text(*limit);
  // Typing " 512" stores 512 and rewrites the field as "512"; text that does not read as a number
  // stores none and empties it. Equal text is left alone, so the cursor is not disturbed. The
  // edits go through the callback's own functions, which keep ImGui's text length and cursor in
  // step.
  if (shown != std::string_view(data->Buf, static_cast<std::size_t>(data->BufTextLen))) {
    data->DeleteChars(0, data->BufTextLen);
    data->InsertChars(0, shown.c_str());
  }
  return 0;
}

void adapter_row(SettingsEdit& e, const AdapterRow& row) {
  // "Treat as metered" has the same label in several rows; the address in the id keeps their boxes
  // apart.
  ImGui::PushID(row.address.c_str());
  member_checkbox(row.name + "   " + row.address, e.bonding_selected, row.address);
  ImGui::SameLine();
  // An adapter the system reports as metered gets a label in place of the box. A tick made earlier
  // stays in the set.
  if (row.windows_metered) {
    ImGui::AlignTextToFramePadding();
    text("METERED (Windows)", 11, palette::kAccent);
  } else {
    member_checkbox("Treat as metered", e.bonding_metered_selected, row.address);
  }
  ImGui::PopID();
}

// One rule card; true when its "Remove" was clicked.
bool rule_card(ScheduleRule& rule) {
  // The index is the day number stored in rule.days, with 0 for Monday.
  static constexpr const char* kDays[7] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
  FrameStyle st;
  st.fill = palette::kRecessed;
  st.outline = palette::kOutline;
  st.outline_width = 1;
  st.radius = 10;
  st.margin = ImVec4(10, 10, 10, 10);
  // The click is only reported: the rule belongs to the caller's list, which must not change while
  // its cards are drawn.
  bool remove = false;
  Frame f(st);
  {
    SettingsWrapRow row;
    row.next(pt(120));
    ImGui::SetNextItemWidth(pt(120));
    shaped_input("##name", "Name", rule.name);
    // Buttons, not selectables: a selectable's highlight spans the gap to its neighbour,
    // so selected days ran together into one block.
    for (std::uint8_t d = 0; d < 7; ++d) {
      row.next(ImGui::CalcTextSize(kDays[d]).x + 2 * ImGui::GetStyle().FramePadding.x);
      const bool on = std::find(rule.days.begin(), rule.days.end(), d) != rule.days.end();
      const bool clicked = on ? coloured_button(kDays[d], palette::kAccent, palette::kOnAccent) : button(kDays[d]);
      // `on` was read before the click, so the button changes colour on the next frame.
      if (clicked) toggle_day(rule.days, d);
    }
    // An empty day list stands for every day, which a row without a highlighted button would not
    // tell.
    const char* every = rule.days.empty() ? "every day" : "";
    // Measured in the 11-point font it is drawn with; the body font would give the wrap row
    // another width.
    ImGui::PushFont(font(FontFamily::Proportional, 11));
    const float every_w = text_width(every);
    ImGui::PopFont();
    row.next(every_w);
    ImGui::AlignTextToFramePadding();
    text(every, 11, palette::kMuted);
  }
  {
    // A fresh row starts the times on a line of their own, below the days.
    SettingsWrapRow row;
    row.next(text_width("From"));
    ImGui::AlignTextToFramePadding();
    text("From");
    row.next(pt(56));
    ImGui::SetNextItemWidth(pt(56));
    shaped_input("##start", nullptr, rule.start);
    row.next(text_width("to"));
    ImGui::AlignTextToFramePadding();
    text("to");
    row.next(pt(56));
    ImGui::SetNextItemWidth(pt(56));
    shaped_input("##end", nullptr, rule.end);
    row.next(checkbox_width("Pause downloads"));
    ImGui::Checkbox("Pause downloads", &rule.pause);
    // Pausing hides the limit but keeps its value, which shows again once the box is unticked.
    if (!rule.pause) {
      row.next(text_width("Limit KB/s"));
      ImGui::AlignTextToFramePadding();
      text("Limit KB/s");
      row.next(pt(80));
      // A copy for this frame only: the typed limit reaches the rule through limit_edit, not
      // through this string.
      std::string shown = rule_limit_text(rule.limit_kbps);
      ImGui::SetNextItemWidth(pt(80));
      shaped_input("##limit", "Unlimited", shown, ImGuiInputTextFlags_CallbackEdit, limit_edit, &rule.limit_kbps);
    }
    row.next(frame_width(text_width("Remove")));
    ImGui::PushStyleColor(ImGuiCol_Text, palette::kDanger.vec4());
    remove = button("Remove");
    ImGui::PopStyleColor();
  }
  return remove;
}

}  // namespace

void bonding_section(MainApp& app) {
  SettingsEdit& e = app.settings.edit;
  section_heading("Link bonding");
  ImGui::Checkbox("Combine several internet connections for each download", &e.bonding_enabled);
  help_text(
      "Pick two or more adapters (for example Ethernet and Wi-Fi). Each file is split across them, so speeds add "
      "up when the connections come from different providers.");
  if (!e.bonding_enabled) return;
  space(6);
  // Includes selected addresses that no adapter has now, so the "none found" text needs both an
  // empty listing and no such address.
  const std::vector<AdapterRow> rows = adapter_rows(app.settings.work.adapters, e.bonding_selected);
  if (rows.empty()) text("No network adapters found.", kBodySize, palette::kMuted);
  for (const AdapterRow& row : rows) adapter_row(e, row);
  space(6);
  text("Metered connections (phone hotspots, mobile data)", 10.5f, palette::kMuted);
  // ImGui's radio buttons write to an int, so the policy is copied out here and back after the
  // last button.
  int policy = static_cast<int>(e.metered_policy);
  ImGui::RadioButton("Use them, but stop at a data limit per download", &policy, static_cast<int>(MeteredPolicy::Cap));
  if (policy == static_cast<int>(MeteredPolicy::Cap)) {
    ImGui::Indent(pt(24));
    ImGui::AlignTextToFramePadding();
    text("Limit (MB per download)");
    ImGui::SameLine();
    ImGui::SetNextItemWidth(pt(70));
    shaped_input("##metered-cap", nullptr, e.metered_cap);
    ImGui::Unindent(pt(24));
  }
  ImGui::RadioButton("Never use them", &policy, static_cast<int>(MeteredPolicy::Skip));
  ImGui::RadioButton("Use them like any other connection", &policy, static_cast<int>(MeteredPolicy::Allow));
  e.metered_policy = static_cast<MeteredPolicy>(policy);
  space(6);
  // The listing runs in the background; the rows above keep the previous adapters until
  // poll_settings_work takes the result.
  if (button("Refresh adapters")) start_adapter_listing(app);
  ImGui::SameLine();
  if (app.settings.work.listing) {
    spinner(7);
    ImGui::SameLine();
  }
  const BondingStatus status = bonding_status(e.bonding_selected.size());
  ImGui::AlignTextToFramePadding();
  if (status.combined) {
    text(status.text, 12, palette::kSuccess);
  } else {
    help_text(status.text);
  }
}

void schedule_section(MainApp& app) {
  SettingsEdit& e = app.settings.edit;
  section_heading("Schedule and power");
  help_text(
      "Limit the speed at certain times, for example while you work. The first rule that matches the current time "
      "applies; outside every rule the global limit above applies.");
  space(4);
  if (app.shell.power.available && app.shell.power.schedule_note) {
    text("Right now: " + *app.shell.power.schedule_note, 12, palette::kAccent);
  }
  // Erased after the loop, because erasing inside it would shift the rules still to be drawn.
  std::optional<std::size_t> remove;
  for (std::size_t i = 0; i < e.schedule_rules.size(); ++i) {
    // Every card uses the same labels, such as "##name" and "Remove"; the index keeps their ids
    // distinct.
    ImGui::PushID(static_cast<int>(i));
    if (rule_card(e.schedule_rules[i])) remove = i;
    ImGui::PopID();
    space(4);
  }
  if (remove) e.schedule_rules.erase(e.schedule_rules.begin() + static_cast<std::ptrdiff_t>(*remove));
  if (button("Add a time rule")) e.schedule_rules.push_back(new_time_rule());
  space(8);
  ImGui::Checkbox("Keep the PC awake while downloads run", &e.keep_awake);
  ImGui::Checkbox("Pause downloads while my main internet connection is metered", &e.pause_on_metered);
}

void file_rules_section(MainApp& app) {
  SettingsEdit& e = app.settings.edit;
  section_heading("File rules");
  ImGui::Checkbox("Put finished downloads into folders by file type", &e.sort_enabled);
  help_text("Applies when a download goes to the default folder. Downloads you send to a folder you chose stay there.");
  if (!e.sort_enabled) return;
  space(4);
  // Pushed after the early return above, so that each push meets its pop at the end.
  ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, pt(5, 3));
  // The fields share what the card has room for, so a narrow window does not push the
  // card's edge out of sight.
  const float room = card_room();
  float type_w = ImGui::CalcTextSize("Type").x;
  for (const auto& r : e.sort_rules) type_w = std::max(type_w, ImGui::CalcTextSize(r.name.c_str()).x);
  // Left and right padding of three columns, plus two item spacings. The 5 must match the cell
  // padding pushed above.
  const float cells = 6 * pt(5) + 2 * ImGui::GetStyle().ItemSpacing.x;
  // A quarter of the room, held between 80 and 150 points: 400 points of room give 100, and 800
  // give 150.
  const float folder_w = std::min(pt(150), std::max(pt(80), room * 0.25f));
  // The extensions get what is left. In points, a room of 500 with a type column of 60, a folder
  // of 125 and 50 for the cells leaves 265.
  const float extensions_w = std::clamp(room - type_w - folder_w - cells, pt(80), pt(420));
  if (ImGui::BeginTable("##file-rules", 3, ImGuiTableFlags_SizingFixedFit, ImVec2(room, 0))) {
    // The titles are ordinary cells; after the third column TableNextColumn starts a new row by
    // itself.
    for (const char* title : {"Type", "File extensions", "Folder"}) {
      ImGui::TableNextColumn();
      text(title, 10.5f, palette::kMuted);
    }
    // Single-line fields 24 points high.
    const float pad_y = std::max(0.0f, (pt(24) - ImGui::GetFontSize()) * 0.5f);
    // A field is the font size plus twice this padding: a font of 14 points gets 5 above and
    // below. A font over 24 points gets none, and the field grows with it.
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(ImGui::GetStyle().FramePadding.x, pad_y));
    const std::size_t rules = std::min(e.sort_rules.size(), e.sort_rule_extensions.size());
    for (std::size_t i = 0; i < rules; ++i) {
      ImGui::PushID(static_cast<int>(i));
      ImGui::TableNextColumn();
      ImGui::AlignTextToFramePadding();
      text(e.sort_rules[i].name);
      ImGui::TableNextColumn();
      ImGui::SetNextItemWidth(extensions_w);
      // The raw text is edited and split only when the settings are read for saving, so a
      // half-typed list is not rewritten.
      shaped_input("##extensions", nullptr, e.sort_rule_extensions[i]);
      ImGui::TableNextColumn();
      ImGui::SetNextItemWidth(folder_w);
      shaped_input("##folder", nullptr, e.sort_rules[i].folder);
      ImGui::PopID();
    }
    ImGui::PopStyleVar();
    ImGui::EndTable();
  }
  ImGui::PopStyleVar();
  // Placed after the table because it replaces both lists the loop reads.
  if (button("Reset rules")) reset_sort_rules(e);
}

}  // namespace wendrill::ui

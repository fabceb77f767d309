/*
 * Draws one update status as text and buttons and returns what was clicked in this frame. The
 * status picks the text, the check button's label and whether that button is enabled; the two
 * states that carry a release also get the install and ignore buttons. Nothing is started or
 * stored here, so the caller has to act on the returned requests.
 */
#include "ui/update_section.h"

#include <imgui.h>

#include "widgets/bidi_text.h"
#include "widgets/format.h"
#include "widgets/theme.h"
#include "widgets/widgets.h"

namespace wendrill::ui {
namespace {

namespace us = update_status;
constexpr std::size_t kNotesShown = 600;  // characters

void spinner_row(const char* s) {
  const float line = ImGui::GetTextLineHeight();
  spinner(7);
  ImGui::SameLine();
  // Centres the text in a row pt(14) high; a taller line stays where it is instead of moving up.
  ImGui::SetCursorPosY(ImGui::GetCursorPosY() + std::max(0.0f, (pt(14) - line) * 0.5f));
  text(s, kBodySize, palette::kText);
}

// A text broken at spaces to fit `width` pixels.
void wrapped(std::string_view s, float size, Rgba colour, float width) {
  // The font is pushed before the text is broken, because the line breaks depend on its glyph
  // widths.
  ImGui::PushFont(font(FontFamily::Proportional, size));
  ImGui::PushStyleColor(ImGuiCol_Text, colour.vec4());
  // Lines are broken first and put into display order afterwards, so the reordering works on the
  // final lines.
  const std::string broken = display_order_lines(break_at_spaces(s, width));
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + width);  // a single longer word still wraps
  ImGui::TextUnformatted(broken.data(), broken.data() + broken.size());
  ImGui::PopTextWrapPos();
  ImGui::PopStyleColor();
  ImGui::PopFont();
}

// A button with the same accent fill at rest, hovered and pressed. `min_size` is a lower bound: a
// label that needs more room with its padding enlarges the button.
bool accent_button(const char* label, ImVec2 min_size) {
  ImGui::PushStyleColor(ImGuiCol_Button, palette::kAccent.vec4());
  ImGui::PushStyleColor(ImGuiCol_ButtonHovered, palette::kAccent.vec4());
  ImGui::PushStyleColor(ImGuiCol_ButtonActive, palette::kAccent.vec4());
  ImGui::PushStyleColor(ImGuiCol_Text, palette::kOnAccent.vec4());
  const ImVec2 t = ImGui::CalcTextSize(label);
  const ImVec2 pad = ImGui::GetStyle().FramePadding;
  const bool clicked =
      button(label, ImVec2(std::max(min_size.x, t.x + 2 * pad.x), std::max(min_size.y, t.y + 2 * pad.y)));
  // Must match the four colours pushed above.
  ImGui::PopStyleColor(4);
  return clicked;
}

// Shared by the available and skipped states, which differ only in the extra sentence. An unknown
// size (0) or empty notes leave out their line.
void release_details(const ReleaseInfo& r, bool skipped, float width) {
  wrapped(release_headline(r), kBodySize, palette::kAccent, width);
  if (skipped) text("You chose to skip this version.", kBodySize, palette::kText);
  if (const auto size = download_size_line(r.size)) text(*size, 12, palette::kMuted);
  if (!r.notes.empty()) wrapped(shortened_notes(r.notes), 12, palette::kMuted, width);
}

}  // namespace

std::string release_headline(const ReleaseInfo& r) {
  return "Version " + r.version + " is available (released " + (r.published.empty() ? "recently" : r.published) + ").";
}

std::optional<std::string> download_size_line(std::uint64_t size) {
  if (size == 0) return std::nullopt;
  return "Download size: " + format_size(size);
}

// Counts UTF-8 code points, not bytes, so accented text is not cut earlier than plain text.
std::string shortened_notes(const std::string& notes) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < notes.size(); ++i) {
    // A character starts at every byte that is not a UTF-8 continuation byte.
    if ((static_cast<unsigned char>(notes[i]) & 0xC0) == 0x80) continue;
    // Tested before counting, so exactly 600 characters come back unchanged. The 601st triggers
    // the cut at its first byte, which never splits a character.
    if (count == kNotesShown) return notes.substr(0, i) + "\u2026";
    ++count;
  }
  return notes;
}

// The failed state offers a retry; states without a label of their own, the busy ones included,
// fall through to the default.
const char* check_button_label(const UpdateStatus& status) {
  if (std::holds_alternative<us::UpToDate>(status) || std::holds_alternative<us::Skipped>(status)) {
    return "Check again";
  }
  if (std::holds_alternative<us::Failed>(status)) return "Try again";
  return "Check for updates";
}

bool check_button_enabled(const UpdateStatus& status) {
  return !std::holds_alternative<us::Checking>(status) && !std::holds_alternative<us::Installing>(status) &&
         !std::holds_alternative<us::Restarting>(status);
}

UpdateRequests update_section(const UpdateStatus& status, float width) {
  // Zero or a negative width means all the width available.
  if (width <= 0) width = ImGui::GetContentRegionAvail().x;
  UpdateRequests out;
  // Points into `status`, and stays null unless a release is on offer. Requests copy from it, so
  // the result does not depend on `status` living on.
  const ReleaseInfo* offered = nullptr;
  if (std::holds_alternative<us::NotChecked>(status)) {
    text("Updates have not been checked yet.", kBodySize, palette::kMuted);
  } else if (std::holds_alternative<us::Checking>(status)) {
    spinner_row("Checking for updates\u2026");
  } else if (std::holds_alternative<us::UpToDate>(status)) {
    text("You are running the newest version.", kBodySize, palette::kSuccess);
  } else if (const auto* a = std::get_if<us::Available>(&status)) {
    offered = &a->release;
    release_details(a->release, false, width);
  } else if (const auto* s = std::get_if<us::Skipped>(&status)) {
    offered = &s->release;
    release_details(s->release, true, width);
  } else if (std::holds_alternative<us::Installing>(status)) {
    spinner_row("Downloading the update\u2026");
    wrapped("The app will close and reopen automatically to finish installing.", kBodySize, palette::kMuted, width);
  } else if (std::holds_alternative<us::Restarting>(status)) {
    text("Update ready, restarting\u2026", kBodySize, palette::kSuccess);
  } else if (const auto* f = std::get_if<us::Failed>(&status)) {
    wrapped(f->error, kBodySize, palette::kDanger, width);
  }

  space(8);
  // Kept in a constant so that BeginDisabled and EndDisabled stay paired.
  const bool enabled = check_button_enabled(status);
  if (!enabled) ImGui::BeginDisabled();
  const std::string first = std::string(check_button_label(status)) + "##update-check";
  if (button(first.c_str()) && enabled) out.check = true;
  if (!enabled) ImGui::EndDisabled();
  if (offered != nullptr) {
    ImGui::SameLine();
    if (accent_button("Download & install", pt(150, 34))) out.install = *offered;
    ImGui::SameLine();
    // Both offering states share the install button; only the second choice differs, ignoring this
    // version or undoing that.
    if (std::holds_alternative<us::Available>(status)) {
      if (button("Ignore this version")) out.ignore = offered->version;
    } else if (button("Stop ignoring")) {
      out.stop_ignoring = true;
    }
  }
  return out;
}

}  // namespace wendrill::ui

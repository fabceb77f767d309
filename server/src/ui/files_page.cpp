/*
 * Lists the completed jobs as cards under a selection toolbar. The positions and ids of those jobs
 * are cached in app.files.rows and rebuilt when the job list's order number changes, while each
 * row's content is read from the live job. Row buttons do no work on files here: they open a modal
 * dialog or leave a folder path in the page intents for the caller.
 */
#include "ui/files_page.h"

#include <imgui.h>

#include <algorithm>
#include <vector>

#include "ui/files_model.h"
#include "ui/queue_page.h"
#include "ui/row_clipper.h"
#include "widgets/form_widgets.h"
#include "widgets/widgets.h"

namespace wendrill::ui {
namespace {

float files_button_width(const char* label) {
  // Mirrors how ImGui sizes a button: a text of 60 with a padding of 8 gives 76. The true argument
  // leaves out anything after "##" in the label.
  return ImGui::CalcTextSize(label, nullptr, true).x + 2 * ImGui::GetStyle().FramePadding.x;
}

// "Auto-delete", "Open folder", "Delete file", ending at the right edge.
float file_actions_width() {
  const float gap = ImGui::GetStyle().ItemSpacing.x;
  // These labels and the two gaps must match what file_actions draws, or the buttons no longer end
  // at the right edge.
  return files_button_width("Auto-delete") + files_button_width("Open folder") + files_button_width("Delete file") +
         2 * gap;
}

void file_actions(MainApp& app, const Job& job, PageIntents& intents) {
  // Modal::open refuses while another dialog is open, and the click then has no effect.
  if (button("Auto-delete")) app.modal.open(AutoDeleteDialog{job.id, ""});
  ImGui::SameLine();
  if (button("Open folder")) intents.open_folder = job.save_path;
  ImGui::SameLine();
  if (text_coloured_button("Delete file", palette::kDanger)) app.modal.open(RemoveDialog{job.id, job.filename});
}

// `right`: the card's inner right edge (screen x).
void file_row(MainApp& app, const Job& job, float right, PageIntents& intents) {
  const float left = ImGui::GetCursorScreenPos().x;
  const float top = ImGui::GetCursorScreenPos().y;
  selection_checkbox(app, job.id);
  ImGui::SameLine();
  ImGui::BeginGroup();
  // The maximum keeps the rectangle from turning inside out in a narrow card. The final true
  // intersects it with the clip already in force, so a row scrolled partly out of the list stays
  // cut there.
  ImGui::PushClipRect(ImVec2(left, top), ImVec2(std::max(left, right - file_actions_width() - pt(12)), top + pt(200)),
                      true);
  text(job.filename, kBodySize, palette::kStrong);
  text(job.save_path, 12, palette::kMuted);
  text(cleanup_text(job), 12, palette::kMuted);
  ImGui::PopClipRect();
  ImGui::EndGroup();
  // Read straight after EndGroup, while the last item is still the group of texts.
  const float bottom = ImGui::GetItemRectMax().y;
  // The buttons stand at the right end, centred on the row's height; the
  // names above are clipped short of them.
  ImGui::SetCursorScreenPos(ImVec2(std::max(ImGui::GetItemRectMax().x + pt(8), right - file_actions_width()),
                                   top + std::max(0.0f, (bottom - top - ImGui::GetFrameHeight()) * 0.5f)));
  file_actions(app, job, intents);
  // Continues below the taller of the texts and the buttons, back at the row's left edge.
  ImGui::SetCursorScreenPos(ImVec2(left, std::max(bottom, ImGui::GetCursorScreenPos().y)));
  // Moving the cursor alone does not extend the enclosing bounds in ImGui; an item has to follow,
  // even one of no size.
  ImGui::Dummy(ImVec2(0, 0));
}

// A card as wide as the list.
FrameStyle full_width_card() {
  FrameStyle st = row_card();
  // The available width is in pixels and the style in points. At 1.5 pixels a point, 900 pixels
  // are 600 points, and side margins of 10 each leave 580.
  st.min_width = std::max(0.0f, ImGui::GetContentRegionAvail().x / kPixelsPerPoint - st.margin.x - st.margin.z);
  return st;
}

}  // namespace

void files_page(MainApp& app, PageIntents& intents) {
  label(heading_large("Downloaded files"));
  text("Completed files, cleanup, and auto-delete.", kBodySize, palette::kMuted);
  space(12);
  PageRows& rows = app.files.rows;
  // Insertions and removals shift the cached positions, so this must run before they are used as
  // indexes. A job whose progress alone changed keeps the order number, and the cache stands.
  if (rows.order != app.model.jobs.order()) {
    rows.rows = completed_rows(app.model.jobs);
    rows.ids.clear();
    rows.ids.reserve(rows.rows.size());
    // Kept parallel to the positions: entry k of both lists is the same job.
    for (std::size_t i : rows.rows) rows.ids.push_back(app.model.jobs[i].id);
    rows.order = app.model.jobs.order();
    rows.places.stale = true;
  }
  if (rows.rows.empty()) {
    Frame card(full_width_card());
    text("No completed files yet.", kBodySize, palette::kMuted);
    return;
  }
  selection_toolbar(app, rows.ids, intents);
  ImGui::BeginChild("##files-list", ImVec2(0, 0), false,
                    ImGuiWindowFlags_NavFlattened | ImGuiWindowFlags_NoScrollWithMouse);
  scroll_list_by_user();
  const auto draw_row = [&](std::size_t k) {
    const Job& j = app.model.jobs[rows.rows[k]];
    {
      // Measured before the Frame opens, while the cursor and the available width are still those
      // of the list.
      const float right = ImGui::GetCursorScreenPos().x + ImGui::GetContentRegionAvail().x - pt(row_card().margin.z);
      Frame card(full_width_card());
      // The button labels repeat in each row, so the job's id keeps their ImGui ids apart, and
      // they stay with the job when rows shift.
      ImGui::PushID(j.id.to_string().c_str());
      file_row(app, j, right, intents);
      ImGui::PopID();
    }
    space(8);
  };
  if (draw_clipped_rows(rows.ids, rows.places, pt(90), draw_row)) app.shell.relayout = true;
  ImGui::EndChild();
}

}  // namespace wendrill::ui

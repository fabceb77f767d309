/*
 * Draws the queue: the filter bar, the selection toolbar and a clipped list of job cards, and also
 * opens folders and download windows for jobs. In each frame the filter bar edits the view first,
 * then queue_rows rebuilds its kept rows if the list's order or the view changed, and the toolbar
 * and the list both work from that result. Pausing, resuming, stopping and opening are recorded in
 * PageIntents and carried out after the layout, while dialogs and the selection change at once.
 */
#include "ui/queue_page.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "base/unix_time.h"
#include "platform/default_handler.h"
#include "ui/link_expired_prompt.h"
#include "ui/modal_dialogs.h"
#include "ui/queue_model.h"
#include "ui/row_clipper.h"
#include "ui/settings_text.h"
#include "widgets/form_widgets.h"
#include "widgets/format.h"
#include "widgets/keyboard.h"
#include "widgets/text_case.h"

namespace wendrill::ui {
namespace {

constexpr Rgba kPillOn = palette::kAccentDark;
constexpr Rgba kPillOff = palette::kControl;

bool pill_button(const char* label, bool selected) {
  ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, pt(16));
  const bool clicked =
      coloured_button(label, selected ? kPillOn : kPillOff, selected ? palette::kText : palette::kMuted);
  ImGui::PopStyleVar();
  return clicked;
}

// Places the next item on the current line when it fits, else on a new one.
class WrapRow {
 public:
  // The right edge is measured once, in the window coordinates that GetCursorPosX uses, so the
  // object must be made before the row's first item.
  WrapRow() : right_(ImGui::GetCursorPosX() + ImGui::GetContentRegionAvail().x) {}
  // To be called before each item with that item's width in pixels. The spacing is in points, and
  // a negative one means the style's own.
  void next(float width, float spacing_points = -1) {
    if (!first_) {
      ImGui::SameLine(0, spacing_points < 0 ? -1.0f : pt(spacing_points));
      // SameLine has already moved the cursor to where the item would start. With the edge at 600,
      // a start of 520 and a width of 100, the item would end at 620, so it goes to a new line.
      // The first item skips this test, however wide it is.
      if (ImGui::GetCursorPosX() + width > right_) ImGui::NewLine();
    }
    first_ = false;
  }

 private:
  float right_;
  bool first_ = true;
};

// Makes the content region end at `right` (screen x) until destroyed, so
// full-width items and wrapped text stay inside a card.
class NarrowContent {
 public:
  explicit NarrowContent(float right) : window_(ImGui::GetCurrentWindow()) {
    saved_content_ = window_->ContentRegionRect.Max.x;
    saved_work_ = window_->WorkRect.Max.x;
    // Both rectangles are changed because ImGui takes widths from either, depending on the widget.
    // std::min keeps a nested use from widening what an outer one has narrowed.
    window_->ContentRegionRect.Max.x = std::min(saved_content_, right);
    window_->WorkRect.Max.x = std::min(saved_work_, right);
  }
  ~NarrowContent() {
    // Puts back the values found at construction, so nested objects must end in reverse order.
    window_->ContentRegionRect.Max.x = saved_content_;
    window_->WorkRect.Max.x = saved_work_;
  }
  // A copy would restore the saved edges a second time, at the wrong moment.
  NarrowContent(const NarrowContent&) = delete;
  NarrowContent& operator=(const NarrowContent&) = delete;

 private:
  ImGuiWindow* window_;
  float saved_content_ = 0, saved_work_ = 0;
};

float button_width(const char* label) {
  // The `true` leaves out the part of a label after "##", which is an id and is not drawn. The
  // text is measured in the current font.
  return ImGui::CalcTextSize(label, nullptr, true).x + 2 * ImGui::GetStyle().FramePadding.x;
}

void filter_bar(QueueView& view) {
  // The index in this list is stored as the filter that tab_shows switches on, so the order must
  // match its constants.
  static constexpr const char* kTabs[] = {"All", "Active", "Paused", "Done", "Failed"};
  WrapRow row;
  for (std::uint8_t i = 0; i < 5; ++i) {
    row.next(button_width(kTabs[i]));
    ImGui::PushID(i);
    if (pill_button(kTabs[i], view.filter == i)) view.filter = i;
    ImGui::PopID();
  }
  row.next(pt(280), 12);
  text_field("##queue-search", view.search, "Filter by name or URL", 280);
  row.next(button_width("Newest first"), 10);
  // The two pills work as one choice: a click on the one already lit changes nothing.
  if (pill_button("Newest first", view.newest_first)) view.newest_first = true;
  row.next(button_width("Oldest first"));
  if (pill_button("Oldest first", !view.newest_first)) view.newest_first = false;
}

void job_links_line(const Job& job) {
  WrapRow row;
  const std::string title = to_upper("Links");
  row.next(ImGui::CalcTextSize(title.c_str()).x);
  text(title, 10.5f, palette::kMuted);
  for (const auto& link : job.links) {
    const std::string s = link.name + "  " + format_rate(link.speed_bps) + "  \u00b7  " + format_size(link.bytes);
    // An active link takes the accent colour even if it also has an error.
    const Rgba colour = link.active ? palette::kAccent : link.error ? palette::kDanger : palette::kMuted;
    row.next(ImGui::CalcTextSize(s.c_str()).x, 8);
    text(s, 12, colour);
  }
}

// `take_keyboard`: the row took the place of a removed one, and its Remove the keyboard.
void job_actions(MainApp& app, const Job& job, PageIntents& intents, bool take_keyboard) {
  // The button labels repeat on every card; the job's id keeps their ImGui ids apart.
  ImGui::PushID(job.id.to_string().c_str());
  // Resume and Pause share an id, so the keyboard stays on the one that replaced the other.
  if (offers_resume(job.status)) {
    if (button("Resume###pause-resume")) intents.resume.push_back(job.id);
    ImGui::SameLine();
  }
  if (offers_pause(job.status)) {
    if (button("Pause###pause-resume")) intents.pause.push_back(job.id);
    ImGui::SameLine();
  }
  if (button("Details")) intents.open_details = job.id;
  ImGui::SameLine();
  // The dialog holds the job's id and a copy of the text, not a reference to the job, so it does
  // not depend on the job's place in the list.
  if (button("Speed limit")) app.modal.open(SpeedLimitDialog{job.id, speed_limit_text(job.speed_limit_bps)});
  ImGui::SameLine();
  if (button("Auto-delete")) {
    app.modal.open(AutoDeleteDialog{job.id, auto_delete_text(job.auto_delete_after_secs)});
  }
  ImGui::SameLine();
  if (offers_stop(job.status)) {
    if (button("Stop")) intents.stop = job.id;
    ImGui::SameLine();
  }
  if (text_coloured_button("Remove", palette::kDanger)) app.modal.open(RemoveDialog{job.id, job.filename});
  // Must come directly after the Remove button, as it acts on the last item drawn.
  if (take_keyboard) focus_last_item();
  if (job.status == JobStatus::Completed) {
    ImGui::SameLine();
    if (button("Open folder")) intents.open_folder = job.save_path;
  }
  ImGui::PopID();
}

void job_row(MainApp& app, const Job& job, std::int64_t now, PageIntents& intents, bool take_keyboard) {
  const std::string stats = job_stats_text(job);
  // Measured in the size the text is drawn with below; another size would put its right end off
  // the card's edge.
  ImGui::PushFont(font(FontFamily::Proportional, 12));
  const float stats_w = ImGui::CalcTextSize(stats.c_str()).x;
  ImGui::PopFont();
  const float right = ImGui::GetCursorScreenPos().x + ImGui::GetContentRegionAvail().x;
  const float top = ImGui::GetCursorScreenPos().y;
  selection_checkbox(app, job.id);
  ImGui::SameLine();
  // The group makes the name and the status line one item, so that GetItemRectMax gives the extent
  // of the whole column.
  ImGui::BeginGroup();
  {
    // The name column stops short of the stats text.
    NarrowContent column(std::max(ImGui::GetCursorScreenPos().x + pt(120), right - stats_w - pt(16)));
    one_line_text(job.filename, -1, 15, palette::kText);
    status_path_line(job);
  }
  ImGui::EndGroup();
  const float names_bottom = ImGui::GetItemRectMax().y;
  // Right-aligned, unless the name column reaches too far. At one pixel per point, with `right` at
  // 800 and stats 200 wide, the column ends by 584 and the stats start at 600. On a narrow card
  // the column keeps 120 points, and the stats move to 8 points after it.
  ImGui::SetCursorScreenPos(ImVec2(std::max(right - stats_w, ImGui::GetItemRectMax().x + pt(8)), top));
  text(stats, 12, palette::kMuted);
  // The next item starts right under the taller column (the empty item below adds
  // the item spacing back), so the bar sits the 8 points below it.
  const float bottom = std::max(names_bottom, ImGui::GetItemRectMax().y);
  ImGui::SetCursorScreenPos(ImVec2(ImGui::GetCursorScreenPos().x, bottom - ImGui::GetStyle().ItemSpacing.y));
  ImGui::Dummy(ImVec2(0, 0));

  space(8);
  progress_bar(job_progress(job));
  space(6);
  chunk_bar(job.chunks);
  if (!job.links.empty()) {
    space(4);
    job_links_line(job);
  }
  // An expired link's error is not repeated here; a paused job gets the framed prompt below.
  if (job.error && !job.link_expired) text(*job.error, 12, palette::kDanger, FontFamily::Proportional, true);
  caption(job);
  if (job.link_expired && job.status == JobStatus::Paused) {
    FrameStyle st;
    st.fill = Rgba{40, 22, 6};
    st.outline = palette::kAccent;
    st.outline_width = 1;
    st.radius = 10;
    st.margin = ImVec4(10, 10, 10, 10);
    const float inner_right = right - pt(10);
    // The width inside the margins. `inner_right` already leaves out the right margin, so only the
    // left 10 points are taken off: from 100 to a `right` of 700, at one pixel per point, this
    // gives 580, and the margins make it 600.
    st.min_width = std::max(0.0f, (inner_right - ImGui::GetCursorScreenPos().x) / kPixelsPerPoint - 10);
    // Declared before `inside`, so the content edges are restored before the frame closes.
    Frame f(st);
    NarrowContent inside(inner_right);
    link_expired_prompt(app, job.id, intents);
  }
  space(4);
  text(times_line(job, now), 11, palette::kMuted);
  space(6);
  job_actions(app, job, intents, take_keyboard);
}

void queue_empty_state(MainApp& app) {
  const float width = ImGui::GetContentRegionAvail().x;
  const auto centred = [&](const std::string& s, float size, Rgba colour) {
    ImGui::PushFont(font(FontFamily::Proportional, size));
    const float w = ImGui::CalcTextSize(s.c_str()).x;
    ImGui::PopFont();
    ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::max(0.0f, (width - w) * 0.5f));
    text(s, size, colour);
  };
  FrameStyle st = row_card();
  // `width` was taken outside the frame, so both side margins come off to let the card just fill
  // it.
  st.min_width = width / kPixelsPerPoint - st.margin.x - st.margin.z;
  Frame f(st);
  const float left = ImGui::GetCursorPosX();
  space(28);
  centred("No downloads yet", 18, palette::kText);
  ImGui::SetCursorPosX(left);
  centred("Add a URL or capture from Chrome, Edge, Firefox, or Brave.", kBodySize, palette::kMuted);
  space(10);
  ImGui::SetCursorPosX(left + std::max(0.0f, (width - button_width("Add first file")) * 0.5f));
  if (button("Add first file")) app.new_download.open = true;
  space(28);
}

}  // namespace

FrameStyle row_card() {
  FrameStyle st;
  st.fill = palette::kWindow;
  st.outline = palette::kOutline;
  st.outline_width = 1;
  st.radius = 14;
  st.margin = ImVec4(12, 12, 12, 12);
  return st;
}

void selection_checkbox(MainApp& app, const JobId& id) {
  // Read from the selection in each frame, so changes made by the toolbar or a shortcut show up
  // here without further work.
  bool ticked = app.model.selected.contains(id);
  ImGui::PushID(id.to_string().c_str());
  if (ImGui::Checkbox("##select", &ticked)) {
    if (ticked) {
      app.model.selected.insert(id);
    } else {
      app.model.selected.erase(id);
    }
  }
  ImGui::PopID();
}

void selection_toolbar(MainApp& app, std::span<const JobId> visible, PageIntents& intents) {
  // With no rows shown, the keyboard shortcuts below are off too.
  if (visible.empty()) return;
  const ImGuiIO& io = ImGui::GetIO();
  // Not while the user types, nor behind an open dialog.
  if (!io.WantTextInput && !ImGui::IsAnyItemActive() && !dialog_open(app)) {
    if (io.KeyCtrl && ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_A), false))
      app.model.selected.insert(visible.begin(), visible.end());
    // The `false` turns key repeat off, so holding the key counts as one press.
    if (ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Delete), false) && !app.model.selected.empty()) {
      app.modal.open(RemoveSelectedDialog{{app.model.selected.begin(), app.model.selected.end()}, false});
    }
  }
  // Worked out after the shortcuts, so that Ctrl+A ticks the box in the same frame.
  bool all = all_selected(app.model.selected, visible);
  WrapRow row;
  row.next(ImGui::GetFrameHeight() + ImGui::CalcTextSize("Select all").x);
  if (ImGui::Checkbox("Select all", &all)) {
    if (all) {
      app.model.selected.insert(visible.begin(), visible.end());
    } else {
      // Only the rows shown are unticked; selected jobs hidden by the filter stay selected.
      for (const JobId& id : visible) app.model.selected.erase(id);
    }
  }
  if (!app.model.selected.empty()) {
    // Counts the whole selection, hidden jobs included, and the buttons after it act on that same
    // set.
    const std::string count = std::to_string(app.model.selected.size()) + " selected";
    row.next(ImGui::CalcTextSize(count.c_str()).x, 8);
    ImGui::AlignTextToFramePadding();
    text(count, kBodySize, palette::kAccent);
    row.next(button_width("Pause"), 4);
    if (button("Pause##selected")) intents.pause.assign(app.model.selected.begin(), app.model.selected.end());
    row.next(button_width("Resume"));
    if (button("Resume##selected")) intents.resume.assign(app.model.selected.begin(), app.model.selected.end());
    row.next(button_width("Delete selected"));
    if (text_coloured_button("Delete selected", palette::kDanger)) {
      app.modal.open(RemoveSelectedDialog{{app.model.selected.begin(), app.model.selected.end()}, false});
    }
    row.next(button_width("Clear"));
    if (button("Clear##selected")) app.model.selected.clear();
  }
  space(6);
}

void open_containing_folder(MainApp& app, const std::string& path) {
  const std::filesystem::path p(path);
  const std::filesystem::path parent = p.parent_path();
  // "/a/b.iso" opens "/a". A bare file name has no parent, so the path itself is handed over.
  if (!app.hooks.desktop.open_folder(parent.empty() ? path : parent.string())) set_status_message(app, kNoFileManager);
}

void open_download_window(MainApp& app, const JobId& id) {
  // One window for each job: the entry blocks a second one until tidy_download_windows finds the
  // process ended and drops it.
  if (app.shell.download_windows.contains(id)) {
    set_status_message(app, "That download window is already open");
    return;
  }
  std::optional<wendrill_core::ChildProcess> child;
  child = app.hooks.windows.spawn_download_window(id);
  if (!child) {
    set_status_message(app, "Could not open the download window");
    return;
  }
  app.shell.download_windows.emplace(id, std::move(*child));
}

void tidy_download_windows(MainApp& app) {
  for (auto it = app.shell.download_windows.begin(); it != app.shell.download_windows.end();) {
    // erase returns the next entry, so the loop advances exactly once either way.
    it = it->second.alive() ? std::next(it) : app.shell.download_windows.erase(it);
  }
}

const PageRows& queue_rows(MainApp& app) {
  PageRows& r = app.queue.rows;
  // The rows are positions in the job list, so they hold only for the order they were built from;
  // a change of tab, search or sorting also makes them stale.
  if (r.order != app.model.jobs.order() || r.view != app.queue.view) {
    r.rows = visible_rows(app.model.jobs, app.queue.view);
    r.ids.clear();
    r.ids.reserve(r.rows.size());
    // Built in step with `rows`: the same index in both means the same job.
    for (std::size_t i : r.rows) r.ids.push_back(app.model.jobs[i].id);
    r.order = app.model.jobs.order();
    r.view = app.queue.view;
    // The row positions kept for the clipper belong to the old rows, so they are marked stale with
    // every rebuild.
    r.places.stale = true;
  }
  return r;
}

void queue_page(MainApp& app, PageIntents& intents) {
  filter_bar(app.queue.view);
  space(12);
  // Comes after the filter bar, so a tab click or a typed letter takes effect in the same frame.
  const PageRows& rows = queue_rows(app);
  selection_toolbar(app, rows.ids, intents);
  // Once a removed row has left the list, the row now in its place takes the keyboard.
  std::optional<std::size_t> keyboard_row;
  if (app.queue.removed_row &&
      std::find(rows.ids.begin(), rows.ids.end(), app.queue.removed_row->id) == rows.ids.end()) {
    // Removing the last of 5 rows, row 4, leaves 4 rows, and the keyboard goes to row 3. An empty
    // list gives it to no row.
    if (!rows.ids.empty()) keyboard_row = std::min(app.queue.removed_row->row, rows.ids.size() - 1);
    // Cleared once used, so the keyboard is moved in one frame only and the user can then leave
    // the row.
    app.queue.removed_row.reset();
  }
  if (rows.rows.empty()) {
    queue_empty_state(app);
    return;
  }
  // NavFlattened lets keyboard navigation pass between the list and the controls around it.
  // ImGui's own wheel scrolling is turned off, and scroll_list_by_user is called inside the list.
  ImGui::BeginChild("##queue-list", ImVec2(0, 0), false,
                    ImGuiWindowFlags_NavFlattened | ImGuiWindowFlags_NoScrollWithMouse);
  scroll_list_by_user();
  // Read once, so all rows of a frame show times from the same moment.
  const std::int64_t now = wendrill_core::unix_now();
  const auto draw_row = [&](std::size_t k) {
    const Job& j = app.model.jobs[rows.rows[k]];
    {
      const float avail = ImGui::GetContentRegionAvail().x;
      // The 12 points are row_card's right margin, written out here; the two must change together.
      const float right = ImGui::GetCursorScreenPos().x + avail - pt(12);
      FrameStyle st = row_card();
      st.min_width = std::max(0.0f, avail / kPixelsPerPoint - st.margin.x - st.margin.z);
      Frame f(st);
      NarrowContent inside(right);
      ImGui::PushID(j.id.to_string().c_str());
      job_row(app, j, now, intents, keyboard_row == k);
      ImGui::PopID();
      // Comes after job_row, whose Remove button may have opened the dialog in this very frame.
      // The dialog thus learns the place of its job among the rows shown, and keeps it up to date
      // while the row is drawn.
      if (RemoveDialog* d = app.modal.get<RemoveDialog>(); d != nullptr && d->id == j.id) d->row = k;
    }
    space(8);
  };
  if (draw_clipped_rows(rows.ids, app.queue.rows.places, pt(200), draw_row)) app.shell.relayout = true;
  // EndChild must follow BeginChild whatever that returned, so nothing may return in between.
  ImGui::EndChild();
}

}  // namespace wendrill::ui

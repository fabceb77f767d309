/*
 * Draws the main window's modal dialogs as ImGui popups and carries out what they confirm. In each
 * frame draw_dialogs lists the records that are open and draws their popups nested in one another;
 * a prompt edits its record, closes it or sets an intent. The functions that act on the intents
 * look the record up again, copy or move what they need out of it and call the hooks. Removals and
 * the browser download's start answer later, so their pending answers are kept in `app` and
 * collected by the poll functions.
 */
#include "ui/modal_dialogs.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "app/save_folder_rule.h"
#include "base/white_space.h"
#include "http/link_password.h"
#include "ui/folder_field.h"
#include "ui/main_window.h"
#include "ui/new_download_form.h"
#include "ui/queue_model.h"
#include "ui/typed_number.h"
#include "widgets/form_widgets.h"
#include "widgets/keyboard.h"
#include "widgets/widgets.h"

namespace wendrill::ui {
namespace {

// An item without height: the popups size themselves to their contents, so this sets the least
// width a dialog takes, however short its texts are.
void width(float points) { ImGui::Dummy(ImVec2(pt(points), 0)); }

// A refusal in red, wrapped at the dialog's width: a folder's path can be long.
void error_line(const std::string& s, float width_points) {
  // The wrap position is an x within the window, not a width, hence the cursor's x added to it.
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + pt(width_points));
  text(s, 12, palette::kDanger);
  ImGui::PopTextWrapPos();
}

// "Cancel" then "Apply".
void cancel_apply_row(bool& cancel, bool& apply) {
  cancel = button("Cancel");
  ImGui::SameLine();
  apply = button("Apply");
}

// Apply and Enter only set the intent. The typed text stays in the record until apply_speed_limit
// parses it and closes the dialog, so the record must still be open after this frame.
void speed_limit_prompt(SpeedLimitDialog& d, Modal& modal, PageIntents& intents) {
  width(320);
  text("Speed limit", kBodySize, palette::kStrong);
  text("KB/s, empty = unlimited");
  focus_when_shown("speed-limit-focus");
  // With EnterReturnsTrue the field answers true for the Enter key and not for each edit, so Enter
  // can stand for Apply.
  const bool enter = text_field("##speed-limit", d.text, nullptr, 200, ImGuiInputTextFlags_EnterReturnsTrue);
  bool cancel = false, apply = false;
  cancel_apply_row(cancel, apply);
  apply = apply || enter;
  if (apply) {
    intents.apply_speed_limit = true;
  } else if (cancel) {
    // `d` refers to the record closed here, so nothing may read it after this.
    modal.close();
  }
}

// Works as speed_limit_prompt does: the text is read as hours only in apply_auto_delete, which
// also closes the dialog.
void auto_delete_prompt(AutoDeleteDialog& d, Modal& modal, PageIntents& intents) {
  width(320);
  text("Auto-delete", kBodySize, palette::kStrong);
  text("Hours after completion, empty = keep");
  focus_when_shown("auto-delete-focus");
  const bool enter = text_field("##auto-delete", d.text, nullptr, 200, ImGuiInputTextFlags_EnterReturnsTrue);
  bool cancel = false, apply = false;
  cancel_apply_row(cancel, apply);
  apply = apply || enter;
  if (apply) {
    intents.apply_auto_delete = true;
  } else if (cancel) {
    modal.close();
  }
}

// Both removing buttons send the same intent and differ only in its flag, which says whether the
// file goes too. Neither closes the dialog: remove_one_job does, after it has read the record.
void remove_prompt(const RemoveDialog& dialog, Modal& modal, PageIntents& intents) {
  const RemoveDialog d = dialog;  // Cancel closes the record
  width(360);
  label(heading_medium("Remove download"));
  // Wrapped at the dialog's own width: wrapped at the room left in a window that sizes
  // itself to its contents, it took another height each time the dialog opened.
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + pt(360));
  text("Remove " + d.filename + " from the list?");
  ImGui::PopTextWrapPos();
  space(8);
  if (button("Cancel")) {
    modal.close();
    return;
  }
  ImGui::SameLine();
  if (button("List only")) {
    intents.remove_one = {d.id, false};
    return;
  }
  ImGui::SameLine();
  if (text_coloured_button("Delete file", palette::kDanger)) intents.remove_one = {d.id, true};
}

// Takes the record by reference because the checkbox writes into it. The confirming button's label
// and colour follow that flag in the same frame, and remove_selected_jobs later reads the same
// flag.
void remove_selected_prompt(RemoveSelectedDialog& d, Modal& modal, PageIntents& intents) {
  width(380);
  label(heading_medium("Remove downloads"));
  text("Remove " + plural_count(d.ids.size(), "download") + " from the list?");
  space(6);
  ImGui::Checkbox("Also delete the files from disk", &d.delete_files);
  space(8);
  if (button("Cancel")) {
    modal.close();
    return;
  }
  focus_last_item_when_shown("remove-selected-focus");  // Enter keeps the downloads
  ImGui::SameLine();
  const bool confirm = d.delete_files ? coloured_button("Remove and delete files", palette::kDanger, palette::kOnAccent)
                                      : coloured_button("Remove from list", palette::kControl, palette::kText);
  if (confirm) intents.remove_selected = true;
}

// The record holds one error at a time. A refused folder is shown right under the folder row, any
// other refusal below the checkbox. Once a start is under way the dialog stays open until
// poll_browser_download has the answer.
void browser_download_prompt(MainApp& app, BrowserPrompt& p, PageIntents& intents) {
  width(480);
  label(heading_medium("Browser download"));
  text("Choose where to save this file, then start the download.", kBodySize, palette::kMuted);
  space(8);
  text("File URL");
  focus_when_shown("browser-url-focus");
  // SetKeyboardFocusHere acts on the next item, so it has to come before the field it is meant
  // for.
  if (refused_field_takes_focus(p.error, FormField::Link)) ImGui::SetKeyboardFocusHere();
  bool enter = text_field("##browser-url", p.url, nullptr, 460, ImGuiInputTextFlags_EnterReturnsTrue);
  drop_error_when_changed(p.error, FormField::Link, p.url);
  text("Filename (optional)");
  // The field stands left of the `||`: the other way round, an Enter in the link field would skip
  // drawing this one for that frame. The folder row below keeps the same order.
  enter = text_field("##browser-filename", p.filename, nullptr, 460, ImGuiInputTextFlags_EnterReturnsTrue) || enter;
  text("Save to");
  if (refused_field_takes_focus(p.error, FormField::Folder)) ImGui::SetKeyboardFocusHere();
  enter = folder_picker_row(app, p.folder, FolderField::BrowserPrompt, 360, &p.error) || enter;
  if (p.error && p.error->refusal.field == FormField::Folder) error_line(p.error->refusal.text, 460);
  space(8);
  ImGui::Checkbox("Keep this as my default location (don't ask again)", &p.keep_default);
  if (p.error && p.error->refusal.field != FormField::Folder) error_line(p.error->refusal.text, 460);
  space(10);
  if (button("Cancel")) {
    app.modal.close();
    return;
  }
  ImGui::SameLine();
  // Enter gets past the disabled button while an add is running; start_browser_download then
  // ignores the intent because `starting` is set.
  if (coloured_button("Start download", palette::kAccent, palette::kOnAccent, !p.starting) || enter) {
    intents.start_browser_download = true;
  }
}

// The count is read anew in each frame, so the text follows downloads that end while the question
// is open. Agreeing only sets `quit_agreed`; nothing is paused here.
void quit_prompt(MainApp& app) {
  width(380);
  label(heading_medium("Quit Wendrill?"));
  const std::size_t running = running_download_count(app);
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + pt(380));  // the dialog's own width, as Remove's
  text("There is no tray to keep Wendrill in, so closing quits.");
  text(plural_count(running, "download") + (running == 1 ? " is" : " are") +
       " running and will be paused; resume them when Wendrill starts again.");
  ImGui::PopTextWrapPos();
  space(8);
  if (button("Keep running")) {
    app.modal.close();
    return;
  }
  ImGui::SameLine();
  if (coloured_button("Pause and quit", palette::kAccent, palette::kOnAccent)) {
    app.modal.close();
    app.shell.quit_agreed = true;
  }
}

// One popup to draw this frame. `still_open` is asked after `draw`, since a button drawn there may
// have closed the record.
struct OpenDialog {
  const char* name;
  std::function<void()> draw;
  std::function<bool()> still_open;
};

// The open modal dialog, when it is a D; each alternative is a popup of its own name, so
// that one closing and another opening in the next frame are not taken for the same.
template <class D, class Draw>
void add_if_open(std::vector<OpenDialog>& open, Modal& modal, const char* name, Draw draw) {
  // The stored functions look the record up at each call instead of keeping a pointer, which
  // closing the dialog would leave dangling.
  if (modal.get<D>() == nullptr) return;
  open.push_back({name, [&modal, draw] { draw(*modal.get<D>()); }, [&modal] { return modal.get<D>() != nullptr; }});
}

// Each dialog is begun inside the one before it: the modal one lies over the New
// download form (a capture arriving while the form is open).
void draw_from(std::vector<OpenDialog>& open, std::size_t i) {
  // Draws popup `i` and, inside it, the ones after it. With the form and a browser prompt open,
  // the form is begun at 0, the prompt inside it at 1, and the call with 2 finds the end of the
  // list and clears what is left above them.
  ImGuiContext& g = *ImGui::GetCurrentContext();
  if (i == open.size()) {
    // A modal left over at this level (its record went elsewhere) would keep blocking input.
    const int level = g.BeginPopupStack.Size;
    // The begun popups fill the levels below `level`, so an open entry at that index was begun by
    // none of the dialogs. Only modal windows are closed, which spares an ordinary popup such as a
    // combo's list; a popup not yet drawn has no window to test.
    if (g.OpenPopupStack.Size > level && g.OpenPopupStack[level].Window != nullptr &&
        (g.OpenPopupStack[level].Window->Flags & ImGuiWindowFlags_Modal) != 0) {
      ImGui::ClosePopupToLevel(level, true);
    }
    return;
  }
  // ImGui derives a popup's identity from its name and the window it is opened in, so this check,
  // the opening and the begin must all happen at the same nesting depth.
  if (!ImGui::IsPopupOpen(open[i].name)) ImGui::OpenPopup(open[i].name);
  if (!ImGui::BeginPopupModal(open[i].name, nullptr,
                              ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoTitleBar |
                                  ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoMove)) {
    // EndPopup may be called only when the begin answered true, so this leaves without it; the
    // dialogs further in are not drawn in this frame either.
    return;
  }
  open[i].draw();
  if (!open[i].still_open()) {
    // Closing the popup in the frame its record went avoids drawing it once more without one. A
    // dialog nested in it is skipped for this frame.
    ImGui::CloseCurrentPopup();
  } else {
    draw_from(open, i + 1);
  }
  ImGui::EndPopup();
}

// Puts the middle of the next window at the middle of the viewport: for one of 1280 by 720 at the
// origin, that is 640, 360. It applies only when the window appears.
void centre_next() {
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(ImVec2(vp->Pos.x + vp->Size.x * 0.5f, vp->Pos.y + vp->Size.y * 0.5f), ImGuiCond_Appearing,
                          ImVec2(0.5f, 0.5f));
}

}  // namespace

bool dialog_open(const MainApp& app) { return app.new_download.open || app.modal.is_open(); }

std::size_t running_download_count(const MainApp& app) { return app.model.jobs.stats().active; }

bool quit_needs_asking(const MainApp& app) { return running_download_count(app) > 0; }

// True at once when no download is active. Otherwise the close is noted and handed to
// take_waiting_quit, which opens the question now if no modal record is open, or leaves the note
// for a later pass.
bool close_without_tray(MainApp& app) {
  if (!quit_needs_asking(app)) return true;
  // Asked already: a second close changes nothing.
  if (app.modal.get<QuitQuestion>() == nullptr) app.shell.quit_waiting = true;
  return take_waiting_quit(app);
}

bool take_waiting_quit(MainApp& app) {
  // Only `modal` is looked at, so an open New download form does not hold the question back: it
  // opens over the form.
  if (!app.shell.quit_waiting || app.modal.is_open()) return false;
  // Cleared before asking, so one close asks once; after "Keep running" the question returns only
  // with another close.
  app.shell.quit_waiting = false;
  // The downloads may have ended while the other dialog was open.
  if (!quit_needs_asking(app)) return true;
  app.modal.open(QuitQuestion{});
  return false;
}

// The form goes in first and so becomes the outermost popup. The functions in the list hold
// references to this call's arguments, so the list must not outlive it.
void draw_dialogs(MainApp& app, PageIntents& intents) {
  std::vector<OpenDialog> open;
  if (app.new_download.open) {
    open.push_back(
        {"##new-download", [&] { new_download_dialog(app, intents); }, [&] { return app.new_download.open; }});
  }
  Modal& modal = app.modal;
  add_if_open<RemoveDialog>(open, modal, "##remove-download",
                            [&](RemoveDialog& d) { remove_prompt(d, modal, intents); });
  add_if_open<RemoveSelectedDialog>(open, modal, "##remove-downloads",
                                    [&](RemoveSelectedDialog& d) { remove_selected_prompt(d, modal, intents); });
  add_if_open<SpeedLimitDialog>(open, modal, "##speed-limit",
                                [&](SpeedLimitDialog& d) { speed_limit_prompt(d, modal, intents); });
  add_if_open<AutoDeleteDialog>(open, modal, "##auto-delete",
                                [&](AutoDeleteDialog& d) { auto_delete_prompt(d, modal, intents); });
  add_if_open<BrowserPrompt>(open, modal, "##browser-download",
                             [&](BrowserPrompt& p) { browser_download_prompt(app, p, intents); });
  add_if_open<QuitQuestion>(open, modal, "##quit-confirm", [&](QuitQuestion&) { quit_prompt(app); });
  // The position goes to the next window begun, which is the outermost popup.
  if (!open.empty()) centre_next();
  // Called with an empty list too: that is how a modal popup whose record has gone gets closed.
  draw_from(open, 0);
}

void take_pending_capture(MainApp& app) {
  // While another dialog is open the capture stays in its queue: it is not lost.
  if (app.modal.is_open()) return;
  // Taking the capture removes it from the queue, so this has to come after the check for an open
  // dialog.
  std::optional<CapturedLink> capture = app.hooks.jobs.take_pending_capture();
  if (!capture) return;
  const AppSettings settings = app.hooks.settings.read_settings();
  // The dialog shows the link without its password.
  wendrill_core::SplitLink link = wendrill_core::split_link_password(capture->url);
  // The shown link is copied here and moved only further down into `captured_link`, so these steps
  // cannot change places. A capture without a file name leaves that field empty.
  BrowserPrompt prompt{link.shown,   capture->filename.value_or(""), settings.download_dir,
                       false,        std::move(capture->headers),    std::move(capture->page_url),
                       capture->kind};
  prompt.link_password = std::move(link.password);
  prompt.captured_link = std::move(link.shown);
  app.modal.open(std::move(prompt));
  app.hooks.windows.request_show();
}

void apply_speed_limit(MainApp& app) {
  const SpeedLimitDialog* open = app.modal.get<SpeedLimitDialog>();
  if (open == nullptr) return;
  // A copy, because the record ends with the close below.
  const SpeedLimitDialog d = *open;
  app.hooks.jobs.set_job_speed_limit(d.id, speed_limit_from_text(d.text));
  set_status_message(app, "Speed limit updated");
  app.modal.close();
}

void apply_auto_delete(MainApp& app) {
  const AutoDeleteDialog* open = app.modal.get<AutoDeleteDialog>();
  if (open == nullptr) return;
  const AutoDeleteDialog d = *open;
  app.hooks.jobs.set_job_auto_delete(d.id, hours_from_text(d.text));
  set_status_message(app, "Auto-delete updated");
  app.modal.close();
}

// The removal runs whether or not the Remove dialog is open; the dialog only supplies `row`, which
// makes poll_removals treat it as the removal of a single row. It must be read before the close.
void remove_one_job(MainApp& app, const JobId& id, bool delete_files) {
  PendingRemoval r;
  r.ids = {id};
  if (const RemoveDialog* d = app.modal.get<RemoveDialog>()) r.row = *d;
  // The progress object is shared: the removal counts in it while the entry in `removals` lets
  // removal_progress_text read it. The ids are passed as a copy, since the entry needs them later.
  r.answer = app.hooks.jobs.remove_jobs(r.ids, delete_files, r.progress);
  app.modal.close();
  app.queue.removals.push_back(std::move(r));
}

void remove_selected_jobs(MainApp& app) {
  RemoveSelectedDialog* d = app.modal.get<RemoveSelectedDialog>();
  if (d == nullptr) return;
  PendingRemoval r;
  // The ids are moved out, but `delete_files` is still read from the record on the next line, so
  // the close has to come after both.
  r.ids = std::move(d->ids);
  r.answer = app.hooks.jobs.remove_jobs(r.ids, d->delete_files, r.progress);
  app.modal.close();
  app.queue.removals.push_back(std::move(r));
}

// Goes through all removals, as several may run at once, and leaves those without an answer in
// place. A finished one is moved out before its entry is erased, because its ids and row are still
// needed.
void poll_removals(MainApp& app) {
  for (auto it = app.queue.removals.begin(); it != app.queue.removals.end();) {
    std::optional<CallResult<std::size_t>> removed = take_answer(it->answer);
    if (!removed) {
      ++it;
      continue;
    }
    const PendingRemoval r = std::move(*it);
    it = app.queue.removals.erase(it);
    // `removed` holds an answer by now; the inner value tells whether the removal succeeded.
    if (!*removed) {
      // The jobs that stay stay selected.
      set_status_message(app, removed->error().text);
    } else if (r.row) {
      app.queue.removed_row = r.row;
      set_status_message(app, "Removed");
    } else {
      // Every id asked for leaves the selection, while the message gives the number the removal
      // reported.
      for (const JobId& id : r.ids) app.model.selected.erase(id);
      set_status_message(app, "Removed " + plural_count(**removed, "download"));
    }
    refresh_jobs(app);
  }
}

// Adds up all running removals: 340 of 2000 done beside a single one not yet done gives "340 of
// 2001". A lone removal of one job shows nothing, but two of them together do.
std::optional<std::string> removal_progress_text(const MainApp& app) {
  std::size_t done = 0, total = 0;
  for (const PendingRemoval& r : app.queue.removals) {
    done += std::min(r.progress->done.load(), r.ids.size());
    total += r.ids.size();
  }
  if (total < 2) return std::nullopt;
  return "Removing downloads: " + std::to_string(done) + " of " + std::to_string(total);
}

void start_browser_download(MainApp& app) {
  BrowserPrompt* open = app.modal.get<BrowserPrompt>();
  // One add at a time: a second Enter or click while the first is unanswered would otherwise
  // create the job twice.
  if (open == nullptr || open->starting) return;
  BrowserPrompt& p = *open;
  // A folder the API would refuse keeps the dialog and what was typed in it.
  if (auto refused = save_folder_refusal(p.folder, "Save to")) {
    p.error = form_error(Refusal(std::move(*refused), FormField::Folder), p.url, p.folder);
    return;
  }
  // The link the dialog showed had no password, so the captured link and its password go in beside
  // the typed text. An empty result counts as a missing link.
  const std::string url = wendrill_core::typed_link_with_password(p.url, p.captured_link, p.link_password);
  if (url.empty()) {
    p.error = form_error(Refusal("Missing file URL", FormField::Link), p.url, p.folder);
    return;
  }
  wendrill_core::NewDownload request;
  request.url = url;
  request.filename = wendrill_core::trimmed_or_none(p.filename);
  request.save_dir = form_save_folder_or_none(p.folder);
  // Copied rather than moved: if the add is refused the dialog stays, and the next try needs them
  // again.
  request.headers = p.headers;
  request.page_url = p.page_url;
  request.kind = p.kind;
  p.error.reset();
  p.starting = app.hooks.jobs.create_job(std::move(request));
}

// The pending answer lives in the record. After a Cancel there is none to poll, and a prompt
// opened later has its own.
void poll_browser_download(MainApp& app) {
  BrowserPrompt* open = app.modal.get<BrowserPrompt>();
  if (open == nullptr) return;
  BrowserPrompt& p = *open;
  std::optional<CallResult<Job>> created = take_answer(p.starting);
  if (!created) return;
  if (!*created) {
    // The dialog stays with what was typed; the field to mend takes the keyboard.
    p.error = form_error(std::move(*created).error(), p.url, p.folder);
    return;
  }
  // Read before the close, which ends the record `p` refers to.
  const bool keep_default = p.keep_default;
  const std::optional<std::string> folder = form_save_folder_or_none(p.folder);
  app.modal.close();
  set_status_message(app, "Download started");
  if (keep_default) {
    // Made from the record in force, so a change made meanwhile elsewhere stays.
    const SettingsChange keep = [folder](AppSettings s) {
      // Runs later on another thread, so the folder is captured by value. Without a folder the
      // stored default stays and only the asking is switched off.
      if (folder) s.download_dir = *folder;
      s.prompt_save_location = false;
      return s;
    };
    // Stored off the window's thread (telling the engine may wait for the metered probe);
    // poll_settings_work shows the result.
    app.settings.work.quick_changes.push_back(
        {QuickSettingsChange::From::KeepDefault, app.hooks.settings.change_settings(keep, true)});
  }
  refresh_jobs(app);
}

}  // namespace wendrill::ui

#pragma once
// The main window's modal dialogs: New download, Remove download, Remove
// downloads, Speed limit, Auto-delete, Browser download and Quit Wendrill?.
#include <cstddef>
#include <optional>
#include <string>

#include "ui/main_app.h"
#include "ui/page_intents.h"

namespace wendrill::ui {

// Whether any modal dialog (the New download form included) is open.
bool dialog_open(const MainApp& app);

// Jobs of the window's copy that are connecting or downloading.
std::size_t running_download_count(const MainApp& app);
// Closing without a tray quits; it asks first while that would pause downloads.
bool quit_needs_asking(const MainApp& app);
// The window was closed without a tray: true when it ends now. Otherwise "Quit Wendrill?"
// opens, at once or, while another dialog is open, once that one closes.
bool close_without_tray(MainApp& app);
// Each housekeeping pass: opens the question a close left waiting, once no dialog is
// open; true when the window ends now (nothing runs any more that would need asking).
bool take_waiting_quit(MainApp& app);

// Draws the New download form and the modal dialog over it, when open; their
// confirming buttons become intents.
void draw_dialogs(MainApp& app, PageIntents& intents);

// While no modal dialog is open: takes the oldest pending capture, opens the Browser
// download dialog for it and brings the window forward. While one is open the
// capture waits in its queue.
void take_pending_capture(MainApp& app);

// What the dialogs' confirming buttons do (after the frame); each does nothing unless its
// dialog is the one open. A removal and the Browser
// download dialog's start run off the window's thread: the removal's dialog closes at
// once, the Browser download dialog stays (its Start disabled) until the add answers.
void apply_speed_limit(MainApp& app);
void apply_auto_delete(MainApp& app);
void remove_one_job(MainApp& app, const JobId& id, bool delete_files);
void remove_selected_jobs(MainApp& app);
void start_browser_download(MainApp& app);

// After the frame: the answers of the removals and of the Browser download dialog's start.
void poll_removals(MainApp& app);
void poll_browser_download(MainApp& app);

// "Removing downloads: 340 of 2000" while removals of more than one job run.
std::optional<std::string> removal_progress_text(const MainApp& app);

}  // namespace wendrill::ui

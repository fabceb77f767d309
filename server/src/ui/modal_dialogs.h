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

// Draws every open dialog, in that order, each over the ones before it; their
// confirming buttons become intents.
void draw_dialogs(MainApp& app, PageIntents& intents);

// While no Browser download dialog is open: takes the oldest pending capture,
// opens the dialog for it and brings the window forward.
void take_pending_capture(MainApp& app);

// What the dialogs' confirming buttons do (after the frame). A removal and the Browser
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

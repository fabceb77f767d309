#pragma once
// The Queue page: filter bar, selection toolbar and one card per visible job
// with its progress, finishing badges, expired-link prompt and actions.
#include <span>
#include <string>

#include "ui/main_app.h"
#include "ui/page_intents.h"
#include "widgets/widgets.h"

namespace wendrill::ui {

void queue_page(MainApp& app, PageIntents& intents);
// The rows the Queue page shows for the jobs and the view in force, made anew only when
// either has changed.
const PageRows& queue_rows(MainApp& app);

// The frame of every job row and empty state (Queue and Files pages):
// `Frame card(row_card());`.
FrameStyle row_card();

// The "Select all" row with Ctrl+A and Delete (neither while a text field
// has focus or a dialog is open); nothing without visible ids.
void selection_toolbar(MainApp& app, std::span<const JobId> visible, PageIntents& intents);
// A check box ticked while the id is selected.
void selection_checkbox(MainApp& app, const JobId& id);

// Opens the folder that holds `path` (its parent, or the path itself when it has none).
void open_containing_folder(MainApp& app, const std::string& path);

// "Details": a download window for the job, one at a time per job.
void open_download_window(MainApp& app, const JobId& id);

// Forgets download windows whose process has ended.
void tidy_download_windows(MainApp& app);

}  // namespace wendrill::ui

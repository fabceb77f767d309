#pragma once
// The Settings page: the edit copies of every setting, saved as a whole record
// by "Save settings".
#include "ui/main_app.h"

namespace wendrill::ui {

// The page body for one frame (inside the central panel's scroll area).
void settings_page(MainApp& app);

// "Save settings": starts the change (ignored while one runs), which stores the
// settings the user edited over the record in force; its result arrives through
// poll_settings_work.
void commit_settings(MainApp& app);
// The edit copies made from `settings`, with nothing unsaved.
void start_settings_edit(MainApp& app, const AppSettings& settings);
// At the job feed's cadence (200 ms): when the shared settings changed elsewhere (local
// API, the Browser download dialog) and the page holds no unsaved edit, the edit
// copies are made again from them; unsaved edits are kept.
void follow_shared_settings(MainApp& app);
// Starts listing the adapters (ignored while a listing runs).
void start_adapter_listing(MainApp& app);
// Once per frame: takes the results of the save, the listing and the picker.
void poll_settings_work(MainApp& app);

// Shared with the page's sections: 12-point grey text wrapped to the page,
// the section separator and a heading.
void help_text(std::string_view text);
void section_separator();
// The width from the cursor to the inside of the card's right margin: the card fills the
// page's width, and anything wider would push its right edge out of the window.
float card_room();
void section_heading(std::string_view text);

}  // namespace wendrill::ui

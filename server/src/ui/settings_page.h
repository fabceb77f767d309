#pragma once
// The Settings page: the edit copies of every setting, saved as a whole record
// by "Save settings".
#include "ui/main_app.h"

namespace wendrill::ui {

// The page body for one frame (inside the central panel's scroll area).
void settings_page(MainApp& app);

// "Save settings": builds the record from the edit copies and starts the change
// (ignored while one runs); its result arrives through poll_settings_work.
void commit_settings(MainApp& app);
// Starts listing the adapters (ignored while a listing runs).
void start_adapter_listing(MainApp& app);
// Once per frame: takes the results of the save, the listing and the picker.
void poll_settings_work(MainApp& app);

// Shared with the page's sections: 12-point grey text wrapped to the page,
// the section separator and a heading.
void help_text(std::string_view text);
void section_separator();
void section_heading(std::string_view text);

}  // namespace wendrill::ui

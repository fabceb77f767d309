#pragma once
// A folder text field with its "Browse" button, and the frame's look at the
// picker it starts. UI thread only.
#include <optional>
#include <string>

#include "ui/main_app.h"
#include "widgets/form_error.h"

namespace wendrill::ui {

// One row: a single-line field bound to `folder`, `width_points` wide, and
// "Browse", which opens the desktop's folder picker for `field` (disabled while
// a picker is open; a spinner shows beside the one it was opened for). Returns whether
// Enter was pressed in the field, so a form can start from it as from its other fields.
// With `refused`, the form's error line follows the field (drop_error_when_changed).
bool folder_picker_row(MainApp& app, std::string& folder, FolderField field, float width_points = 360,
                       std::optional<FormError>* refused = nullptr);

// Starts the picker for `field`; ignored while one runs.
void start_folder_pick(MainApp& app, FolderField field);

// Once per frame, before captures are taken: a picker whose field has gone (the
// Browser download dialog closed) is closed; an answer replaces the field's text
// (Chosen), leaves it (Cancelled) or shows that no picker could be started.
void poll_folder_pick(MainApp& app);

}  // namespace wendrill::ui

#pragma once
// The prompt inside a Queue row whose job waits for a fresh link.
#include "ui/main_app.h"

namespace wendrill::ui {

// Draws the prompt for the job and, on "Continue with new link", hands the
// typed link to the engine's link refresh.
void link_expired_prompt(MainApp& app, const JobId& id);

// The button's effect: the outcome becomes the status text; the typed link
// is forgotten only when the refresh succeeded.
void continue_with_new_link(MainApp& app, const JobId& id);

}  // namespace wendrill::ui

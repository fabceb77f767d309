#pragma once
// The prompt inside a Queue row whose job waits for a fresh link.
#include "ui/main_app.h"
#include "ui/page_intents.h"

namespace wendrill::ui {

// Draws the prompt for the job; "Continue with new link" asks for the
// link refresh (continue_with_new_link, after the frame).
void link_expired_prompt(MainApp& app, const JobId& id, PageIntents& intents);

// The button's effect: the refresh runs off the window's thread (the button disabled
// meanwhile).
void continue_with_new_link(MainApp& app, const JobId& id);

// After the frame: each answer becomes the status text; the typed link is forgotten only
// when the refresh succeeded.
void poll_new_links(MainApp& app);

}  // namespace wendrill::ui

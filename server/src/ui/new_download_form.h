#pragma once
// The New download form: a pasted link with its options becomes a job.
#include <optional>
#include <string>

#include "app_records/app_settings.h"
#include "records/new_download.h"
#include "ui/main_app.h"
#include "ui/page_intents.h"

namespace wendrill::ui {

// Draws the form's content for one frame: the link field has the keyboard
// when the form opens; "Start download" and Enter in the link field ask for a
// start, "Cancel" closes it.
void new_download_dialog(MainApp& app, PageIntents& intents);

// The request the form's texts make; adding it decides auto-sort (app/job_set.h).
wendrill_core::NewDownload form_request(const NewDownloadTexts& form);

// A start: checks the link and the folder's text, then asks for the add, which runs
// off the window's thread (Start is disabled meanwhile).
void start_download_from_form(MainApp& app);

// After the frame: the add's answer closes the form, or shows why not beside the field to
// mend, which takes the keyboard.
void poll_form_download(MainApp& app);

}  // namespace wendrill::ui

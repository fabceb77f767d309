#pragma once
// The new-download window's form: link with its size line, file name,
// folder, expected checksum and the keep-as-default box. UI thread only.
#include "dialog/download_window_app.h"
#include "dialog/window_intents.h"

namespace wendrill {

// Looks for a finished submit first; draws nothing once it turned the window
// to Following.
void new_download_form(DownloadWindowApp& app, WindowIntents& intents);

}  // namespace wendrill

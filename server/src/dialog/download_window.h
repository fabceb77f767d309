#pragma once
// The download-window process: creates the window for its mode, runs it on
// the calling (main) thread and says how it ended. Nothing of the main
// process runs here; the window reaches it only through the local API.
#include <cstdint>
#include <memory>

#include "dialog/dialog_mode.h"
#include "dialog/download_window_app.h"
#include "dialog/window_intents.h"
#include "window/window_session.h"

namespace wendrill {

// The exit code: 0 once the window closed; 1 with "Error: " and the window
// framework's text on standard error when it could not start. `window_token` is the
// one the main process handed this window (platform/window_token.h), empty when none.
int run_download_window(const DialogMode& mode, const std::string& window_token = {});

// Builds the record once the window exists: client, icon texture, the New
// form's folder from the settings (the one request on the UI thread), and
// starts the stream and poll threads, which end with the process.
std::unique_ptr<DownloadWindowApp> create_download_window(ui::WindowSession& session, const DialogMode& mode,
                                                          const std::string& window_token = {});

// The central panel's content for the frame's copy of the job slot.
void download_window_body(const PolledJob& polled, DownloadWindowApp& app, std::int64_t now_unix,
                          WindowIntents& intents);

// The whole window for one frame: a panel as large as the window, fill (7, 7, 10), 20
// points inside, with a scroll bar while the window is smaller than its content.
void download_window_panel(const PolledJob& polled, DownloadWindowApp& app, WindowIntents& intents);

// Acts on the frame's clicks; true when the window is to close.
bool apply_window_intents(DownloadWindowApp& app, const PolledJob& polled, const WindowIntents& intents);

}  // namespace wendrill

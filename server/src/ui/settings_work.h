#pragma once
// The Settings page's own state beside the edit copies: its result text, the
// adapter list, the work it runs off the UI thread, and what it needs to tell
// the user's unsaved edits from changes made elsewhere.
#include <cstdint>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "app_records/app_settings.h"
#include "base/result.h"
#include "net/net_adapter.h"
#include "ui/settings_text.h"
#include "ui/window_call.h"

namespace wendrill::ui {

// A settings change: the record to store, made from the record in force.
using SettingsChange = std::function<AppSettings(AppSettings current)>;
// The stored record, or why not (a refused download folder names its field).
using SettingsSaved = CallResult<AppSettings>;

// A change that the Browser download dialog ("Keep default") or the About page (the
// skipped version) started off the UI thread; poll_settings_work takes its result.
struct QuickSettingsChange {
  enum class From : std::uint8_t { KeepDefault, IgnoredVersion };
  From from = From::IgnoredVersion;
  Pending<AppSettings> result;
};

struct SettingsWork {
  std::optional<std::string> message;               // beside "Save settings"; each save replaces it
  bool message_new = false;                         // the page scrolls the message into view once
  std::optional<FormError> folder_error;            // beside "Download location": why the save refused it
  bool message_failed = false;                      // the message reports a failure (shown in the error red)
  std::vector<wendrill_core::NetAdapter> adapters;  // never saved
  // The edit copies as they were when last in step with the shared settings:
  // the page holds an unsaved edit while SettingsPage::edit differs from them.
  SettingsEdit edit_base;
  // The shared record the edit copies were last made from or saved as.
  AppSettings seen;
  // Running off the UI thread, looked at once per frame:
  std::optional<std::future<std::vector<wendrill_core::NetAdapter>>> listing;  // list_adapters
  std::optional<Pending<AppSettings>> saving;
  SettingsEdit saving_edit;                        // the edit copies the running save was made from
  std::vector<QuickSettingsChange> quick_changes;  // in the order started
};

}  // namespace wendrill::ui

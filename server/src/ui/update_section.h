#pragma once
// The About page's update card: texts and buttons for each update state, and
// the user's choice in this frame.
#include <cstdint>
#include <optional>
#include <string>

#include "update/update_status.h"

namespace wendrill::ui {

// What the user asked for in the card this frame; all empty when nothing.
struct UpdateRequests {
  bool check = false;
  std::optional<ReleaseInfo> install;  // a copy of the offered release
  std::optional<std::string> ignore;   // the offered version
  bool stop_ignoring = false;
};

// "Version 2.0.0 is available (released 2024-05-01)." ("recently" without a date).
std::string release_headline(const ReleaseInfo& release);
// "Download size: 1.5 KB"; none for size 0.
std::optional<std::string> download_size_line(std::uint64_t size);
// The first 600 characters, with "…" when there were more.
std::string shortened_notes(const std::string& notes);
// "Check for updates", "Check again" or "Try again".
const char* check_button_label(const UpdateStatus& status);
// The check button is disabled while a check, install or restart runs.
bool check_button_enabled(const UpdateStatus& status);

// Draws the card's contents for `status`, long texts wrapped at `width`
// pixels (default: the available width); changes nothing.
UpdateRequests update_section(const UpdateStatus& status, float width = -1);

}  // namespace wendrill::ui

#pragma once
// What the user asked for in one frame of the download window. The views
// only record clicks here; the window acts on them after the frame.
#include <optional>
#include <string>

namespace wendrill {

struct WindowIntents {
  std::optional<std::string> command;  // "pause", "resume" or "cancel" for the followed job
  bool open_file = false;
  bool open_folder = false;
  bool show_main = false;     // "Show in Wendrill"
  bool refresh_link = false;  // "Continue" of the expired-link panel
  bool browse = false;        // "Browse" of the form
  bool start = false;         // "Start download"
  bool close = false;         // "Close", "Cancel"
};

}  // namespace wendrill

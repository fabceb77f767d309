/*
 * Lets the user choose a folder by asking the desktop portal first and then running the picker
 * programs one at a time. A picker that gives a definite answer, chosen or cancelled, ends the
 * search; one that is unavailable or fails passes control to the next. The stop token goes through
 * every stage, and a stop is answered as Cancelled so that no further dialog opens.
 */
#include "platform/folder_picker.h"

#include <cstdlib>

#include "base/log.h"
#include "json/utf8.h"
#include "platform/program_search.h"
#include "platform/portal_file_chooser.h"
#include "runtime/child_process.h"

namespace wendrill {
namespace wc = wendrill_core;

FolderPickerSetup folder_picker_setup() {
  FolderPickerSetup setup;
  setup.path_list = search_path();
  return setup;
}

std::vector<std::vector<std::string>> folder_picker_commands(const std::string& path_list) {
  std::vector<std::vector<std::string>> out;
  if (auto p = find_program("zenity", path_list)) out.push_back({p->string(), "--file-selection", "--directory"});
  if (auto p = find_program("kdialog", path_list)) out.push_back({p->string(), "--getexistingdirectory"});
  return out;
}

std::optional<FolderChoice> run_folder_picker(const std::vector<std::string>& argv, std::stop_token stop) {
  if (argv.empty()) return std::nullopt;
  wc::RunOptions options;
  options.timeout = std::chrono::hours(24 * 365);  // the user may take their time
  options.max_capture = 64 * 1024;
  // A stop reaches run_program through this callback; the Cancelled failure kind below turns it
  // into the same result as the user closing the dialog.
  options.cancelled = [stop] { return stop.stop_requested(); };
  auto ran = wc::run_program(argv.front(), {argv.begin() + 1, argv.end()}, options);
  if (!ran) {
    if (ran.error().kind == wc::RunFailure::Kind::Cancelled) return FolderChoice{FolderChoice::Outcome::Cancelled, {}};
    wc::logger("wendrill")
        ->warn(wc::with_fields("folder picker failed", "program", argv.front(), "error", ran.error().message));
    return std::nullopt;
  }
  const int code = ran->exit_code();
  // Both zenity and kdialog exit with 1 when the dialog is dismissed, so this must not lead to the
  // next picker; other nonzero codes do.
  if (code == 1) return FolderChoice{FolderChoice::Outcome::Cancelled, {}};
  if (code != 0) {
    wc::logger("wendrill")->warn(wc::with_fields("folder picker failed", "program", argv.front(), "exit", code));
    return std::nullopt;
  }
  std::string out = std::move(ran->out);
  // One line: the folder. Anything after the first line end is not part of it.
  if (const auto nl = out.find('\n'); nl != std::string::npos) out.resize(nl);
  if (!out.empty() && out.back() == '\r') out.pop_back();
  if (out.empty()) return FolderChoice{FolderChoice::Outcome::Cancelled, {}};
  // A folder name on disk may hold any bytes but '/' and NUL, while FolderChoice promises valid
  // UTF-8.
  return FolderChoice{FolderChoice::Outcome::Chosen, wc::json::make_valid_utf8(out)};
}

FolderChoice pick_folder(const FolderPickerSetup& setup, std::stop_token stop) {
  if (setup.use_portal) {
    PortalAnswer a = choose_folder_with_portal(setup.bus_address, stop);
    switch (a.outcome) {
      case PortalAnswer::Outcome::Chosen: return {FolderChoice::Outcome::Chosen, std::move(a.folder)};
      case PortalAnswer::Outcome::Cancelled: return {FolderChoice::Outcome::Cancelled, {}};
      case PortalAnswer::Outcome::Unavailable:
        wc::logger("wendrill")->info(wc::with_fields("desktop portal not used for the folder picker", "reason", a.why));
        break;
    }
  }
  for (const auto& argv : folder_picker_commands(setup.path_list)) {
    if (stop.stop_requested()) return {FolderChoice::Outcome::Cancelled, {}};
    if (auto choice = run_folder_picker(argv, stop)) return std::move(*choice);
  }
  // Without this check, a stop that came in while the last picker was failing would be reported as
  // Unavailable.
  if (stop.stop_requested()) return {FolderChoice::Outcome::Cancelled, {}};
  return {FolderChoice::Outcome::Unavailable, {}};
}

}  // namespace wendrill

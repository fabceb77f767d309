#include "main/entry.h"

#include <cstdio>
#include <cstdlib>
#include <variant>

#include "dialog/download_window.h"
#include "json/utf8.h"
#include "main/logging.h"
#include "main/main_process.h"
#include "main/process_mode.h"
#include "platform/metered_probe_main.h"
#include "platform/window_token.h"
#include "platform/self_process.h"

namespace wendrill {
namespace {

// The first value of a New window that is not UTF-8 text, by its option name.
std::optional<std::string> non_text_value(const NewDialog& d) {
  const auto bad = [](const std::optional<std::string>& v) { return v && !wendrill_core::json::is_valid_utf8(*v); };
  if (!wendrill_core::json::is_valid_utf8(d.url)) return "the URL";
  if (bad(d.filename)) return "--filename";
  if (bad(d.referer)) return "--referer";
  if (bad(d.page)) return "--page";
  if (bad(d.kind)) return "--kind";
  if (bad(d.agent)) return "--agent";
  return std::nullopt;
}

int run_dialog(const DialogMode& dialog, const std::string& window_token) {
  // No logging, runtime or database in this mode.
  if (const auto* fresh = std::get_if<NewDialog>(&dialog)) {
    if (auto which = non_text_value(*fresh)) {
      std::fprintf(stderr, "Error: the value of %s is not valid UTF-8 text\n", which->c_str());
      return 1;
    }
  }
  const int code = run_download_window(dialog, window_token);
  std::fflush(stdout);
  std::fflush(stderr);
  // The poll thread and any command still running end with the process.
  std::_Exit(code);
}

}  // namespace

int run_entry(const std::vector<std::string>& args) {
  name_this_process();
  ProcessMode mode = select_mode(args);
  if (std::holds_alternative<MeteredProbe>(mode)) {
    metered_probe_main();
    return 0;
  }
  if (auto* dialog = std::get_if<DialogMode>(&mode)) {
    if (auto* fresh = std::get_if<NewDialog>(dialog)) fresh->link_password = take_link_password();
    return run_dialog(*dialog, take_window_token().value_or(""));
  }
  return run_main_process();
}

}  // namespace wendrill

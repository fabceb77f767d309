/*
 * Turns the command-line arguments into one of the process modes. The first argument alone picks
 * the mode, and an incomplete or unknown one falls through to the main process.
 */
#include "main/process_mode.h"

#include <algorithm>

namespace wendrill {
namespace {

// Gives the argument right after the first match of the option; an option that is missing or comes
// last gives nothing.
std::optional<std::string> value_after(const std::vector<std::string>& args, std::string_view option) {
  const auto it = std::find(args.begin(), args.end(), option);
  if (it == args.end() || std::next(it) == args.end()) return std::nullopt;
  return *std::next(it);
}

}  // namespace

ProcessMode select_mode(const std::vector<std::string>& args) {
  if (args.empty()) return MainProcess{};
  const std::string& first = args.front();
  if (first == "--metered-probe") return MeteredProbe{};
  if (first == "--new") {
    // "--new" without a link has nothing to show a dialog for.
    if (args.size() < 2) return MainProcess{};
    NewDialog mode;
    mode.url = args[1];
    mode.filename = value_after(args, "--filename");
    mode.referer = value_after(args, "--referer");
    mode.page = value_after(args, "--page");
    mode.kind = value_after(args, "--kind");
    mode.agent = value_after(args, "--agent");
    return DialogMode{std::move(mode)};
  }
  if (first == "--download" && args.size() >= 2) {
    // Any usual text form of a UUID; anything else is the main process.
    if (auto id = wendrill_core::Uuid::parse(args[1])) return DialogMode{DownloadDialog{*id}};
  }
  return MainProcess{};
}

}  // namespace wendrill

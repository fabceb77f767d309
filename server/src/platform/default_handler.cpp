/*
 * Builds argv lists for the openers found on a path list and starts the first one that spawns;
 * open_command only reports the first list, while open_with_default_handler works through all of
 * them.
 */
#include "platform/default_handler.h"

#include "platform/program_search.h"
#include "runtime/child_process.h"

namespace wendrill {

namespace {

// Every opener found, in the order they are tried.
std::vector<std::vector<std::string>> open_commands(const std::string& target, const std::string& path_list) {
  std::vector<std::vector<std::string>> out;
  if (auto p = find_program("xdg-open", path_list)) out.push_back({p->string(), target});
  if (auto p = find_program("gio", path_list)) out.push_back({p->string(), "open", target});
  return out;
}

}  // namespace

std::optional<std::vector<std::string>> open_command(const std::string& target, const std::string& path_list) {
  auto all = open_commands(target, path_list);
  if (all.empty()) return std::nullopt;
  return std::move(all.front());
}

bool open_with_default_handler(const std::string& target) {
  for (const auto& argv : open_commands(target, search_path())) {
    if (auto child = wendrill_core::spawn_program(argv.front(), {argv.begin() + 1, argv.end()})) {
      // Nobody waits for the opener, so it is detached. Once one has been spawned the rest are not
      // tried, even if it later fails to open the target.
      child->detach();
      return true;
    }
  }
  return false;
}

}  // namespace wendrill

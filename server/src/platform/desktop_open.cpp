/*
 * Looks for an opener in a ':'-separated folder list and spawns it detached, with the target as an
 * argument of its own. Only the first opener found is tried: when its spawn fails, the caller gets
 * false.
 */
#include "platform/desktop_open.h"

#include <unistd.h>

#include <cstdlib>

#include "runtime/child_process.h"

namespace wendrill {

std::optional<std::filesystem::path> find_program(const std::string& name, const std::string& path_list) {
  std::size_t start = 0;
  // The <= lets the text after the last ':' be handled too, even when it is empty. For "/a:/b"
  // start goes 0, 3, 6, and the loop ends because 6 exceeds the size of 5.
  while (start <= path_list.size()) {
    const std::size_t end = std::min(path_list.find(':', start), path_list.size());
    const std::string folder = path_list.substr(start, end - start);
    // An empty entry would mean the current folder; never look there.
    if (!folder.empty() && folder.front() == '/') {
      const std::filesystem::path candidate = std::filesystem::path(folder) / name;
      std::error_code ec;
      if (std::filesystem::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    start = end + 1;
  }
  return std::nullopt;
}

std::optional<std::vector<std::string>> open_command(const std::string& target, const std::string& path_list) {
  if (auto p = find_program("xdg-open", path_list)) return std::vector<std::string>{p->string(), target};
  if (auto p = find_program("gio", path_list)) return std::vector<std::string>{p->string(), "open", target};
  return std::nullopt;
}

bool open_with_default_program(const std::string& target) {
  const char* path = std::getenv("PATH");
  auto argv = open_command(target, path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin");
  if (!argv) return false;
  auto child = wendrill_core::spawn_program(argv->front(), {argv->begin() + 1, argv->end()});
  if (!child) return false;
  child->detach();
  return true;
}

}  // namespace wendrill

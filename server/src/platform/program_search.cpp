/*
 * Looks up a program by name in a folder list, and supplies that list from the environment.
 */
#include "platform/program_search.h"

#include <unistd.h>

#include <cstdlib>

namespace wendrill {

std::optional<std::filesystem::path> find_program(const std::string& name, const std::string& path_list) {
  std::size_t start = 0;
  // The passes for "/a:/b" (size 5) cover 0 to 2 and 3 to 5, then start becomes 6 and the loop
  // ends.
  while (start <= path_list.size()) {
    const std::size_t end = std::min(path_list.find(':', start), path_list.size());
    const std::string folder = path_list.substr(start, end - start);
    if (!folder.empty() && folder.front() == '/') {
      const std::filesystem::path candidate = std::filesystem::path(folder) / name;
      std::error_code ec;
      // Folders can pass the X_OK test too, hence the file check; with `ec`, an unreadable entry
      // is passed over instead of throwing.
      if (std::filesystem::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    start = end + 1;
  }
  return std::nullopt;
}

std::string search_path() {
  const char* path = std::getenv("PATH");
  return path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
}

}  // namespace wendrill

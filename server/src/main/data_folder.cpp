/*
 * Makes a folder path and restricts only a newly made last folder, leaving existing permissions
 * alone.
 */
#include "main/data_folder.h"

#include <sys/stat.h>

#include <system_error>

namespace wendrill {

void create_private_folder(const std::filesystem::path& folder) {
  if (folder.empty()) return;
  std::error_code ec;
  // Checked first, since afterwards old and new look alike.
  const bool existed = std::filesystem::exists(folder, ec);
  std::filesystem::create_directories(folder, ec);
  if (!ec && !existed) ::chmod(folder.c_str(), 0700);
}

}  // namespace wendrill

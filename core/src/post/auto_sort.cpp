#include "post/auto_sort.h"

#include <unistd.h>

#include <algorithm>
#include <system_error>

#include "base/ascii.h"
#include "base/log.h"
#include "engine/folder_rules.h"
#include "base/file_moves.h"
#include "base/folder_walk.h"

namespace wendrill_core {
namespace {

// The last path component, or none for an empty name and "..".
std::optional<std::string_view> last_component(std::string_view name) {
  while (!name.empty() && name.back() == '/') name.remove_suffix(1);
  if (size_t slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  return name;
}

}  // namespace

std::optional<std::string> find_sort_folder(const std::vector<SortRule>& rules, std::string_view file_name) {
  auto name = last_component(file_name);
  if (!name) return std::nullopt;
  size_t dot = name->rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  std::string_view extension = name->substr(dot + 1);
  for (const auto& rule : rules) {
    for (std::string_view ext : rule.extensions) {
      while (!ext.empty() && ext.front() == '.') ext.remove_prefix(1);
      if (equals_ascii_nocase(ext, extension)) return rule.folder;
    }
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> file_by_type(const std::vector<SortRule>& rules,
                                                  const std::optional<std::filesystem::path>& default_dir,
                                                  const std::filesystem::path& current, std::string_view file_name) {
  if (!default_dir) return std::nullopt;
  auto folder = find_sort_folder(rules, file_name);
  if (!folder) return std::nullopt;
  auto name = last_component(file_name);
  if (!name) return std::nullopt;
  // A relative folder is one below the download folder: a rule stored before such
  // folders were refused may still lead out of it with "..".
  const std::filesystem::path rule_folder(*folder);
  if (rule_folder.is_relative() && std::find(rule_folder.begin(), rule_folder.end(), "..") != rule_folder.end()) {
    logger("wendrill_core::post")->warn(with_fields("sort folder refused", "folder", *folder));
    return std::nullopt;
  }
  auto destination = *default_dir / *folder;
  // The hidden folders of the home are never a sort target (the file stays).
  if (auto allowed = check_not_hidden(destination); !allowed) {
    logger("wendrill_core::post")->warn(with_fields("sort folder refused", "error", error_message(allowed.error())));
    return std::nullopt;
  }
  // The sort folders below the download folder are entered without following a link, so
  // that one swapped for a link never takes the file elsewhere.
  std::error_code ec;
  const std::filesystem::path base = std::filesystem::canonical(*default_dir, ec);
  if (ec) return std::nullopt;
  const std::filesystem::path real_destination = base / *folder;
  if (auto allowed = check_not_hidden(real_destination); !allowed) return std::nullopt;
  const FolderOpen from = open_folder_no_links(current.parent_path(), false);
  if (from.fd < 0) return std::nullopt;
  const FolderOpen to = open_folder_no_links(real_destination, true);
  std::optional<std::filesystem::path> moved;
  if (to.fd >= 0) {
    moved = move_to_free_name_at(from.fd, current.filename().string(), to.fd, real_destination, *name, 999);
    ::close(to.fd);
  } else {
    logger("wendrill_core::post")
        ->warn(with_fields("sort folder refused", "folder", to.at.string(), "link", to.link ? "yes" : "no"));
  }
  ::close(from.fd);
  return moved;
}

}  // namespace wendrill_core

/*
 * Turns the text of a folder field into a path and says, in words for the user, why that path
 * cannot serve. The checks are nested: make_save_folder runs save_folder_problem, which runs
 * save_folder_refusal, so the text is judged before the disk is read, and the disk before anything
 * is created. Each check forms the typed text anew and returns only a message, so a caller that
 * wants the path itself calls form_save_folder.
 */
#include "app/save_folder_rule.h"

#include <system_error>

#include "base/white_space.h"
#include "engine/folder_rules.h"

namespace wendrill {
namespace fs = std::filesystem;

std::string form_save_folder(std::string_view text, const std::optional<std::filesystem::path>& home) {
  const std::string_view t = wendrill_core::trim_white_space(text);
  // Only "~" alone or "~/..." goes on to be expanded; "~bob/dl" has 'b' in second place and comes
  // back trimmed but otherwise as typed.
  if (!home || t.empty() || t[0] != '~' || (t.size() > 1 && t[1] != '/')) return std::string(t);
  std::string out = home->string();
  const std::string_view rest = t.substr(1);  // "" or "/..."
  // With a home of "/", "~/dl" becomes "/dl" and not "//dl"; for "~" alone the slash stays, or the
  // result would be empty.
  if (!rest.empty() && !out.empty() && out.back() == '/') out.pop_back();
  return out + std::string(rest);
}

std::string form_save_folder(std::string_view text) {
  return form_save_folder(text, wendrill_core::user_home_folder());
}

std::optional<std::string> form_save_folder_or_none(std::string_view text) {
  std::string folder = form_save_folder(text);
  if (folder.empty()) return std::nullopt;
  return folder;
}

std::optional<std::string> save_folder_refusal(const std::optional<std::string>& folder, std::string_view label) {
  if (!folder) return std::nullopt;
  const std::string text = form_save_folder(*folder);
  if (text.empty()) return std::nullopt;
  if (text.find('\0') != std::string::npos) return std::string(label) + ": the folder holds a NUL character";
  if (text.front() != '/') return std::string(label) + ": \"" + text + "\" is not a full path: start it with / or ~/";
  return std::nullopt;
}

std::optional<std::string> save_folder_problem(const std::optional<std::string>& folder, std::string_view label) {
  if (auto refused = save_folder_refusal(folder, label)) return refused;
  if (!folder) return std::nullopt;
  const std::string text = form_save_folder(*folder);
  if (text.empty()) return std::nullopt;
  const fs::path path(text);
  if (!wendrill_core::check_not_hidden(path)) {
    return std::string(label) + ": " + text + " is inside a hidden folder of the home folder";
  }
  // The nearest part that is there must be a folder (a link to one counts).
  for (fs::path at = path.lexically_normal(); !at.empty(); at = at.parent_path()) {
    std::error_code ec;
    // With the error_code form a missing part does not throw; it counts as not there and the loop
    // climbs. For /srv/a/b where /srv/a is a file, b is not found and /srv/a is then reported.
    const fs::file_status st = fs::status(at, ec);
    if (fs::exists(st)) {
      if (fs::is_directory(st)) return std::nullopt;
      return std::string(label) + ": " + at.string() + " is a file, not a folder";
    }
    // The parent of "/" is "/" itself, so the loop would not end without this.
    if (at == at.root_path()) break;
  }
  return std::nullopt;
}

std::string folder_not_created(std::string_view folder, std::string_view label, std::string_view reason) {
  return std::string(label) + ": " + std::string(folder) + " cannot be created: " + std::string(reason);
}

std::optional<std::string> make_save_folder(const std::optional<std::string>& folder, std::string_view label) {
  if (auto problem = save_folder_problem(folder, label)) return problem;
  if (!folder) return std::nullopt;
  const std::string text = form_save_folder(*folder);
  if (text.empty()) return std::nullopt;
  std::error_code ec;
  fs::create_directories(fs::path(text), ec);
  std::error_code there;
  // An error is passed over when the folder is there all the same.
  if (ec && !fs::is_directory(fs::path(text), there)) return folder_not_created(text, label, ec.message());
  return std::nullopt;
}

}  // namespace wendrill

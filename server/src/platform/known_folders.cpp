/*
 * Finds the user's home, data and download folders from environment variables, the password
 * database and the user-dirs.dirs file. The home folder is the base: the other two lookups fall
 * back to folders under it, and give none when it is needed but cannot be found. Relative paths
 * are refused at every source, and no folder is created or checked for existence.
 */
#include "platform/known_folders.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "json/utf8.h"

namespace wendrill {
namespace fs = std::filesystem;

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  std::string s(v);
  if (!wendrill_core::json::is_valid_utf8(s)) return std::nullopt;
  return s;
}

std::optional<fs::path> profile_folder() {
  if (auto home = env_text("HOME"); home && !home->empty() && (*home)[0] == '/') return fs::path(*home);
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when the system states no size, so 16384 bytes are used then. The strings in
  // pw point into this buffer, so the path is copied out before it goes.
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  // getpwuid_r returns 0 with found left null when the user has no entry, so both are checked.
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) != 0 || !found || !found->pw_dir ||
      found->pw_dir[0] != '/')
    return std::nullopt;
  return fs::path(found->pw_dir);
}

std::optional<fs::path> roaming_app_data_folder() {
  if (auto v = env_text("XDG_DATA_HOME"); v && !v->empty() && (*v)[0] == '/') return fs::path(*v);
  auto home = profile_folder();
  if (!home) return std::nullopt;
  return *home / ".local" / "share";
}

namespace {
// XDG_DOWNLOAD_DIR="$HOME/Downloads" as written by xdg-user-dirs.
std::optional<fs::path> user_dirs_download(const fs::path& home) {
  fs::path config;
  if (auto v = env_text("XDG_CONFIG_HOME"); v && !v->empty() && (*v)[0] == '/')
    config = *v;
  else
    config = home / ".config";
  std::ifstream in(config / "user-dirs.dirs");
  std::string line;
  while (std::getline(in, line)) {
    constexpr std::string_view key = "XDG_DOWNLOAD_DIR=";
    if (line.rfind(key, 0) != 0) continue;
    std::string value = line.substr(key.size());
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    // With the home folder /home/u, "$HOME/Downloads" becomes /home/u/Downloads; 5 is the length
    // of "$HOME".
    if (value.rfind("$HOME", 0) == 0) value = home.string() + value.substr(5);
    if (value.empty() || value[0] != '/') return std::nullopt;
    // A download folder equal to the home folder means "not configured".
    if (fs::path(value).lexically_normal() == home.lexically_normal()) return std::nullopt;
    return fs::path(value);
  }
  return std::nullopt;
}
}  // namespace

std::optional<fs::path> downloads_folder() {
  auto home = profile_folder();
  if (!home) return std::nullopt;
  if (auto d = user_dirs_download(*home)) return d;
  return *home / "Downloads";
}

}  // namespace wendrill

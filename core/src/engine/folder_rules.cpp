/*
 * Decides whether a folder may be written to, from its text and from where it lies under the
 * user's home. The hidden-folder check brings folder and home to a written and a symlink-followed
 * form, then compares them part by part. File system errors on the way fall back to the written
 * path, so the check still gives an answer.
 */
#include "engine/folder_rules.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>
#include <vector>

namespace wendrill_core {

namespace fs = std::filesystem;

namespace {

fs::path absolute_normal(const fs::path& p) {
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  if (ec) abs = p;
  return abs.lexically_normal();
}

// The path with the symlinks of its existing part followed; the written form when even
// that cannot be read.
fs::path followed(const fs::path& p) {
  std::error_code ec;
  fs::path real = fs::weakly_canonical(absolute_normal(p), ec);
  if (ec) return absolute_normal(p);
  return real.lexically_normal();
}

// Home must be used up first, part by part: with home /home/u, the folder /home/u/.config/x leaves
// ".config" and gives true, while /home/u2/.x differs at "u2" and gives false. Dots within home's
// own parts don't count, nor does home itself.
bool hidden_below(const fs::path& folder, const fs::path& home) {
  auto f = folder.begin();
  for (auto h = home.begin(); h != home.end(); ++h, ++f) {
    if (h->empty()) continue;  // the empty last part of a home written with a trailing "/"
    if (f == folder.end() || *f != *h) return false;
  }
  for (; f != folder.end(); ++f) {
    const std::string part = f->string();
    if (!part.empty() && part.front() == '.') return true;
  }
  return false;
}

}  // namespace

bool in_hidden_home_folder(const fs::path& folder, const fs::path& home) {
  const fs::path written_home = absolute_normal(home);
  const fs::path real_home = followed(home);
  const fs::path written = absolute_normal(folder);
  const fs::path real = followed(folder);
  for (const fs::path* h : {&written_home, &real_home}) {
    // Each home form meets both folder forms, as either path may be written through a symlink the
    // other avoids.
    if (hidden_below(written, *h) || hidden_below(real, *h)) return true;
  }
  return false;
}

CoreResult<void> check_not_hidden(const fs::path& folder, const std::optional<fs::path>& home) {
  if (!home || home->empty()) return {};
  if (in_hidden_home_folder(folder, *home))
    return fail(CoreError::other("folder is inside a hidden folder of the home folder: " + followed(folder).string()));
  return {};
}

CoreResult<void> check_not_hidden(const fs::path& folder) { return check_not_hidden(folder, user_home_folder()); }

std::optional<fs::path> user_home_folder() {
  if (const char* home = std::getenv("HOME"); home && home[0] == '/') return fs::path(home);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when it has no fixed size to suggest, hence the fallback.
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) != 0 || !found || !found->pw_dir ||
      found->pw_dir[0] != '/')
    return std::nullopt;
  // pw_dir points into buf, so the path must copy it before returning.
  return fs::path(found->pw_dir);
}

CoreResult<void> check_folder_text(std::string_view text, std::string_view what) {
  if (text.find('\0') != std::string_view::npos) return fail(CoreError::other(std::string(what) + " holds a NUL byte"));
  if (text.empty() || text.front() != '/')
    return fail(CoreError::other(std::string(what) + " must be an absolute folder"));
  return {};
}

}  // namespace wendrill_core

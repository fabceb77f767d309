#include "engine/resume_mark.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>

namespace wendrill_core {

namespace fs = std::filesystem;

namespace {

// One "key value" line each; values come from a URL and header values, which hold no
// line breaks (header values are checked before they reach a request, and curl refuses
// them in answers).
constexpr std::string_view kUrl = "url ";
constexpr std::string_view kEtag = "etag ";
constexpr std::string_view kLastModified = "last-modified ";

bool has_line_break(const std::string& s) { return s.find_first_of("\r\n") != std::string::npos; }

// A mark that could not be renewed is dropped: left in place it would speak for a file
// that is no longer the one being written.
CoreResult<void> unmarked(const fs::path& save_path, CoreError error) {
  remove_resume_mark(save_path);
  return fail(std::move(error));
}

}  // namespace

fs::path resume_mark_path(const fs::path& save_path) {
  fs::path p = save_path;
  p += ".wendrill";
  return p;
}

CoreResult<void> write_resume_mark(const fs::path& save_path, const ResumeMark& mark) {
  const fs::path path = resume_mark_path(save_path);
  const FileValidators& v = mark.validators;
  if (v.empty() || has_line_break(mark.url) || (v.etag && has_line_break(*v.etag)) ||
      (v.last_modified && has_line_break(*v.last_modified))) {
    // Nothing that a later answer could be compared with.
    remove_resume_mark(save_path);
    return {};
  }
  std::string text;
  text.append(kUrl).append(mark.url).append("\n");
  if (v.etag) text.append(kEtag).append(*v.etag).append("\n");
  if (v.last_modified) text.append(kLastModified).append(*v.last_modified).append("\n");
  // Written aside and renamed over, so a reader never sees half a mark.
  fs::path tmp = path;
  tmp += ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return unmarked(save_path, CoreError::io("cannot write " + tmp.string() + ": " + std::strerror(errno)));
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return unmarked(save_path, CoreError::io("cannot write " + tmp.string() + ": " + std::strerror(e)));
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  ::close(fd);
  std::error_code ec;
  fs::rename(tmp, path, ec);
  if (ec) {
    fs::remove(tmp, ec);
    return unmarked(save_path, CoreError::io("cannot write " + path.string() + ": " + ec.message()));
  }
  return {};
}

std::optional<ResumeMark> read_resume_mark(const fs::path& save_path) {
  std::ifstream in(resume_mark_path(save_path));
  if (!in) return std::nullopt;
  ResumeMark mark;
  bool has_url = false;
  std::string line;
  while (std::getline(in, line)) {
    std::string_view v(line);
    if (v.starts_with(kUrl)) {
      mark.url = std::string(v.substr(kUrl.size()));
      has_url = true;
    } else if (v.starts_with(kEtag)) {
      mark.validators.etag = std::string(v.substr(kEtag.size()));
    } else if (v.starts_with(kLastModified)) {
      mark.validators.last_modified = std::string(v.substr(kLastModified.size()));
    }
  }
  if (!has_url) return std::nullopt;
  return mark;
}

void remove_resume_mark(const fs::path& save_path) {
  std::error_code ec;
  fs::remove(resume_mark_path(save_path), ec);
}

bool same_file_on_server(const ResumeMark& mark, const std::string& url, const FileValidators& now) {
  if (mark.url != url) return true;
  const FileValidators& then = mark.validators;
  if (then.etag && now.etag) return *then.etag == *now.etag;
  if (then.last_modified && now.last_modified) return *then.last_modified == *now.last_modified;
  return true;
}

}  // namespace wendrill_core

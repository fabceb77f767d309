#include "engine/resume_mark.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <system_error>

#include "base/small_file.h"
#include "base/write_all.h"
#include "http/header_check.h"

namespace wendrill_core {

namespace fs = std::filesystem;

namespace {

// One "key value" line each; values come from a URL and header values, which hold no
// line breaks (header values are checked before they reach a request, and curl refuses
// them in answers). The job comes first, so even a mark cut short names its maker.
constexpr std::string_view kJob = "job ";
constexpr std::string_view kUrl = "url ";
constexpr std::string_view kEtag = "etag ";
constexpr std::string_view kLastModified = "last-modified ";

bool has_line_break(const std::string& s) { return s.find_first_of("\r\n") != std::string::npos; }

std::string mark_text(const ResumeMark& mark) {
  const FileValidators& v = mark.validators;
  std::string text;
  text.append(kJob).append(mark.job->to_string()).append("\n");
  text.append(kUrl).append(mark.url).append("\n");
  if (v.etag) text.append(kEtag).append(*v.etag).append("\n");
  if (v.last_modified) text.append(kLastModified).append(*v.last_modified).append("\n");
  return text;
}

CoreError mark_write_error(const fs::path& path, int error) {
  return CoreError::io("cannot write " + path.string() + ": " + std::strerror(error));
}

// 0, or the errno; EEXIST when anything at all is at the path already. Written aside and
// linked into place, so a crash never leaves half a mark at the path; where the file
// system has no hard links, created in place.
int create_exclusive(const fs::path& path, std::string_view text) {
  std::string aside = path.string() + ".XXXXXX";
  const int afd = ::mkostemp(aside.data(), O_CLOEXEC);
  if (afd >= 0) {
    int e = write_all(afd, text);
    if (::close(afd) != 0 && e == 0) e = errno;
    if (e == 0 && ::link(aside.c_str(), path.c_str()) != 0) e = errno;
    ::unlink(aside.c_str());
    if (e != EPERM && e != EOPNOTSUPP && e != ENOSYS) return e;
  }
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return errno;
  int e = write_all(fd, text);
  if (::close(fd) != 0 && e == 0) e = errno;
  if (e != 0) ::unlink(path.c_str());  // made just now by this call
  return e;
}

}  // namespace

fs::path resume_mark_path(const fs::path& save_path) {
  fs::path p = save_path;
  p += ".wendrill";
  return p;
}

bool is_own_resume_mark(const ResumeMark& mark, const Uuid& job) { return mark.job && *mark.job == job; }

CoreResult<void> write_resume_mark(const fs::path& save_path, const ResumeMark& mark) {
  if (!mark.job) return fail(CoreError::other("a resume mark must name its job"));
  const fs::path path = resume_mark_path(save_path);
  const FileValidators& v = mark.validators;
  if (v.empty() || has_line_break(mark.url) || (v.etag && has_line_break(*v.etag)) ||
      (v.last_modified && has_line_break(*v.last_modified))) {
    // Nothing that a later answer could be compared with.
    remove_resume_mark(save_path, *mark.job);
    return {};
  }
  const std::string text = mark_text(mark);
  const int created = create_exclusive(path, text);
  if (created == 0) return {};
  if (created != EEXIST) return fail(mark_write_error(path, created));
  const auto there = read_resume_mark(save_path);
  if (!there || !is_own_resume_mark(*there, *mark.job)) {
    return fail(CoreError::io("cannot write " + path.string() + ": a file this download did not make is there"));
  }
  auto replaced = replace_small_file(path, text);
  if (!replaced) {
    // Left in place, a mark that could not be renewed would speak for a file that is no
    // longer the one being written.
    remove_resume_mark(save_path, *mark.job);
    return fail(std::move(replaced).error());
  }
  return {};
}

std::optional<ResumeMark> read_resume_mark(const fs::path& save_path) {
  // A mark is a few short lines: anything much larger is not one.
  constexpr std::size_t kMarkLimit = 64 * 1024;
  const auto text = read_small_file(resume_mark_path(save_path), kMarkLimit);
  if (!text) return std::nullopt;
  std::istringstream in(*text);
  ResumeMark mark;
  bool has_url = false;
  std::string line;
  while (std::getline(in, line)) {
    std::string_view v(line);
    if (v.starts_with(kJob)) {
      auto job = Uuid::parse(v.substr(kJob.size()));
      if (!job) return std::nullopt;  // no one's mark, so no one's to replace or delete
      mark.job = *job;
    } else if (v.starts_with(kUrl)) {
      mark.url = std::string(v.substr(kUrl.size()));
      has_url = true;
    } else if (v.starts_with(kEtag)) {
      // A validator may go out as a request's If-Range: one that could not be sent is dropped.
      if (const auto etag = v.substr(kEtag.size()); is_valid_header_value(etag))
        mark.validators.etag = std::string(etag);
    } else if (v.starts_with(kLastModified)) {
      if (const auto date = v.substr(kLastModified.size()); is_valid_header_value(date)) {
        mark.validators.last_modified = std::string(date);
      }
    }
  }
  if (!has_url) return std::nullopt;
  return mark;
}

void remove_resume_mark(const fs::path& save_path, const Uuid& job) {
  const auto there = read_resume_mark(save_path);
  if (!there || !is_own_resume_mark(*there, job)) return;
  std::error_code ec;
  fs::remove(resume_mark_path(save_path), ec);
}

}  // namespace wendrill_core

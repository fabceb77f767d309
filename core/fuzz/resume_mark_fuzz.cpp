// The reader of the resume mark beside a download, over any bytes left at its path. A mark
// it takes has validators that can be sent in a header; written back by its job, it reads
// back the same.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>

#include "engine/resume_mark.h"
#include "fuzz_support.h"
#include "http/header_check.h"

using namespace wendrill_core;
using wendrill_fuzz::expect;

namespace {

void put_file(const std::filesystem::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) wendrill_fuzz::broken("cannot write the input file", path.string());
  const bool whole = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  ::close(fd);
  if (!whole) wendrill_fuzz::broken("cannot write the input file", path.string());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto save_path = wendrill_fuzz::work_folder() / "video.mp4";
  put_file(resume_mark_path(save_path), wendrill_fuzz::as_text(data, size));
  const auto mark = read_resume_mark(save_path);
  if (!mark) return 0;
  // Its validators may go out as a request's If-Range.
  for (const auto* v : {&mark->validators.etag, &mark->validators.last_modified}) {
    if (*v) expect(is_valid_header_value(**v), "a validator that cannot be sent in a header", **v);
  }
  if (!mark->job) return 0;

  // Its job writes it again (or drops it when nothing in it can be compared) and reads it.
  auto written = write_resume_mark(save_path, *mark);
  expect(written.ok(), "the job cannot write its own mark again",
         written ? std::string() : error_message(written.error()));
  const auto back = read_resume_mark(save_path);
  if (back) {
    expect(back->url == mark->url && back->validators == mark->validators && back->job == mark->job,
           "a mark written again reads back otherwise", back->url);
    remove_resume_mark(save_path, *mark->job);
    expect(!read_resume_mark(save_path).has_value(), "the job's mark is still there after its removal");
  }
  return 0;
}

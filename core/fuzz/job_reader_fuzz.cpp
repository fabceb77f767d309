// libFuzzer target for the byte reader of the job record: any input is either
// refused or reads to a record whose text reads back to the same record.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "records/download_job.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto job = wendrill_core::job_from_json_bytes(std::span<const std::uint8_t>(data, size));
  if (!job) {
    if (job.error().message().find(" at line ") == std::string::npos) std::abort();
    return 0;
  }
  const std::string text = wendrill_core::write_job_json(*job);
  auto back = wendrill_core::job_from_json(text);
  if (!back || !(*back == *job) || wendrill_core::write_job_json(*back) != text) {
    std::fprintf(stderr, "round trip broke: %s\n", text.c_str());
    std::abort();
  }
  return 0;
}

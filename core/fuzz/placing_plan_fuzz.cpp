// The reader of a stream's placing plan, over any bytes left in its work folder. A plan
// it takes is written and read back the same.
#include <cstdint>

#include "base/small_file.h"
#include "fuzz_support.h"
#include "hls/stream_placing.h"

using namespace wendrill_core;
using wendrill_fuzz::expect;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto& work = wendrill_fuzz::work_folder();
  auto put = replace_small_file(placing_plan_path(work), wendrill_fuzz::as_text(data, size));
  if (!put) wendrill_fuzz::broken("cannot write the input file", error_message(put.error()));
  const auto plan = read_placing_plan(work);
  if (!plan) return 0;
  (void)placing_note_text(*plan);
  auto written = write_placing_plan(work, *plan);
  expect(written.ok(), "a plan read cannot be written again");
  const auto back = read_placing_plan(work);
  expect(back.has_value() && *back == *plan, "a plan written again reads back otherwise");
  return 0;
}

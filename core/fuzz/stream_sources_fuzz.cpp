// The reader of a stream's kept sources (the validators and sizes its ranged segments
// first answered with), over any bytes left in its work folder. Every If-Range it asks can
// be sent in a header; what it takes is saved and read back to the same text, and asks the
// same If-Range of every source it could save.
#include <cstdint>
#include <memory>

#include "base/small_file.h"
#include "engine/output_file.h"
#include "fuzz_support.h"
#include "http/header_check.h"
#include "hls/stream_sources.h"

using namespace wendrill_core;
using wendrill_fuzz::expect;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto& work = wendrill_fuzz::work_folder();
  const auto text = wendrill_fuzz::as_text(data, size);
  auto put = replace_small_file(work / "sources", text);
  if (!put) wendrill_fuzz::broken("cannot write the input file", error_message(put.error()));
  auto opened = FolderHandle::open(work);
  if (!opened) wendrill_fuzz::broken("cannot open the work folder", error_message(opened.error()));
  const auto held = std::make_shared<const FolderHandle>(std::move(*opened));
  const auto first = RangeSources::load(held);
  expect(!first->changed(), "sources loaded as changed");
  expect(first->save().ok(), "loaded sources cannot be saved");
  const auto saved = read_small_file(work / "sources");
  const auto second = RangeSources::load(held);
  expect(second->save().ok(), "loaded sources cannot be saved");
  expect(read_small_file(work / "sources") == saved, "saved sources read back to another text");
  // Every key named in the input asks the same of both.
  for (std::size_t at = text.find("source "); at != std::string_view::npos; at = text.find("source ", at + 1)) {
    const auto end = text.find('\n', at);
    const std::string key(text.substr(at + 7, end == std::string_view::npos ? std::string_view::npos : end - at - 7));
    const auto asked = first->if_range(key);
    if (asked) expect(is_valid_header_value(*asked), "an If-Range that cannot be sent", *asked);
    if (key.find('\r') == std::string::npos) {
      expect(asked == second->if_range(key), "a saved source asks another If-Range", key);
    }
  }
  return 0;
}

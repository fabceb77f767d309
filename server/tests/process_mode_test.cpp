/*
 * Runs a table of argument lists through select_mode and compares the process mode that comes
 * back. The first argument decides: a mode flag further along is ignored, and one in another case
 * or without a usable value falls back to MainProcess. After --new and its link, an option takes
 * the argument behind it, whatever that is, and its first use wins; stray words and an option left
 * without a value are skipped.
 */
#include "main/process_mode.h"

#include <gtest/gtest.h>

namespace wendrill {
namespace {

using Args = std::vector<std::string>;

// The parse result is dereferenced unchecked, so the id passed in must be a valid UUID.
ProcessMode download(const char* id) { return DialogMode{DownloadDialog{*wendrill_core::Uuid::parse(id)}}; }
ProcessMode fresh(NewDialog n) { return DialogMode{std::move(n)}; }

// The rows below spell this id in upper case, without hyphens, in braces and behind urn:uuid:, and
// must all come to this value. Braces and the urn prefix are accepted only around the hyphenated
// form.
constexpr const char* kModeJobId = "67e55044-10b1-426f-9247-bb680e5fe0c8";

TEST(SelectMode, Table) {
  struct Case {
    Args args;
    // Values given to fresh stand in the order link, file name, referer, page, kind, agent; {} is
    // an absent option, "" one given empty.
    ProcessMode expected;
  } cases[] = {
      {{}, MainProcess{}},
      {{"--metered-probe"}, MeteredProbe{}},
      {{"--metered-probe", "--new", "x"}, MeteredProbe{}},
      {{"--download", "--metered-probe"}, MainProcess{}},
      {{"--new", "x", "--metered-probe"}, fresh({"x", {}, {}, {}, {}, {}})},
      {{"--METERED-PROBE"}, MainProcess{}},
      {{"--DOWNLOAD", kModeJobId}, MainProcess{}},
      {{"--NEW", "x"}, MainProcess{}},
      {{"--new"}, MainProcess{}},
      {{"--download"}, MainProcess{}},
      {{"--download", "42"}, MainProcess{}},
      {{"--download", ""}, MainProcess{}},
      {{"something", "--new", "x"}, MainProcess{}},
      {{"--new", "x", "--filename"}, fresh({"x", {}, {}, {}, {}, {}})},
      {{"--new", "--filename", "x"}, fresh({"--filename", "x", {}, {}, {}, {}})},
      {{"--new", "u", "--filename", "one", "--filename", "two"}, fresh({"u", "one", {}, {}, {}, {}})},
      {{"--new", "u", "--kind", "--agent", "X"}, fresh({"u", {}, {}, {}, "--agent", "X"})},
      {{"--new", "", "--filename", ""}, fresh({"", "", {}, {}, {}, {}})},
      {{"--new", "u", "stray", "--page", "https://p/", "--referer", "https://r/", "--kind", "hls", "--agent",
        "Mozilla/5.0 (X11; \"q\")", "--filename", "a b.mp4", "extra"},
       fresh({"u", "a b.mp4", "https://r/", "https://p/", "hls", "Mozilla/5.0 (X11; \"q\")"})},
      {{"--download", kModeJobId}, download(kModeJobId)},
      {{"--download", kModeJobId, "--new", "x"}, download(kModeJobId)},
      {{"--download", "67E55044-10B1-426F-9247-BB680E5FE0C8"}, download(kModeJobId)},
      {{"--download", "67e5504410b1426f9247bb680e5fe0c8"}, download(kModeJobId)},
      {{"--download", "67E5504410B1426F9247BB680E5FE0C8"}, download(kModeJobId)},
      {{"--download", "{67e55044-10b1-426f-9247-bb680e5fe0c8}"}, download(kModeJobId)},
      {{"--download", "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8"}, download(kModeJobId)},
      {{"--download", "URN:UUID:67E55044-10B1-426F-9247-BB680E5FE0C8"}, download(kModeJobId)},
      {{"--download", "{67e5504410b1426f9247bb680e5fe0c8}"}, MainProcess{}},
      {{"--download", "urn:uuid:67e5504410b1426f9247bb680e5fe0c8"}, MainProcess{}},
      {{"--download", "67e55044-10b1-426f-9247-bb680e5fe0c"}, MainProcess{}},
      {{"--download", "67e55044-10b1-426f-9247-bb680e5fe0cg"}, MainProcess{}},
      {{"--download", "67e55044+10b1-426f-9247-bb680e5fe0c8"}, MainProcess{}},
      {{"--download", " 67e55044-10b1-426f-9247-bb680e5fe0c8"}, MainProcess{}},
      {{"--download", "{67e55044-10b1-426f-9247-bb680e5fe0c8"}, MainProcess{}},
  };
  for (const auto& c : cases) {
    // Brackets keep an empty argument visible in a failure: [--download][] is not [--download].
    std::string shown;
    for (const auto& a : c.args) shown += "[" + a + "]";
    EXPECT_EQ(select_mode(c.args), c.expected) << shown;
  }
}

}  // namespace
}  // namespace wendrill

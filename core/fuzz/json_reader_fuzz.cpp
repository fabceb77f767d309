// The strict JSON reader under every record, over any bytes. A refusal says where
// ("at line L column C", inside the text); text it takes as well-formed is JSON to another
// strict parser too, and a record refused from well-formed text is refused for its shape,
// never its syntax. A record read is written and read back to the same values.
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "json/json_reader.h"
#include "json/json_writer.h"
#include "json/utf8.h"

using namespace wendrill_core;
using wendrill_fuzz::expect;

namespace {

constexpr std::string_view kWords[] = {"Low", "Normal", "High"};

// One field of each kind the records use.
struct Sample {
  std::string text;
  std::uint64_t u64 = 0;
  std::uint32_t u32 = 0;
  std::uint8_t u8 = 0;
  std::int64_t i64 = 0;
  bool flag = false;
  double real = 0;
  std::optional<std::string> maybe;
  std::vector<std::vector<std::uint64_t>> lists;
  std::size_t word = 0;
  bool operator==(const Sample&) const = default;
};

bool read_json(json::Reader& r, Sample& s) {
  return r.read_record(
      "Sample",
      {json::required("text", s.text), json::defaulted("u64", s.u64), json::defaulted("u32", s.u32),
       json::defaulted("u8", s.u8), json::defaulted("i64", s.i64), json::defaulted("flag", s.flag),
       json::defaulted("real", s.real), json::defaulted("maybe", s.maybe), json::defaulted("lists", s.lists),
       json::Field{"word", json::Presence::Defaulted, [&s](json::Reader& in) { return in.read_enum(kWords, s.word); }}},
      1);
}

std::string write(const Sample& s) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.field("text", s.text).field("u64", s.u64).field("u32", s.u32).field("u8", s.u8).field("i64", s.i64);
  w.field("flag", s.flag).field("real", s.real).field("maybe", s.maybe).field("lists", s.lists);
  w.field("word", kWords[s.word]);
  w.end_object();
  return out;
}

void expect_placed(const json::ReadError& e, std::string_view text) {
  const std::string message = e.message();
  expect(message.find(" at line ") != std::string::npos, "a refusal that does not say where", message);
  expect(e.line >= 1 && e.line <= text.size() + 1 && e.column <= text.size() + 1, "a refusal placed outside the text",
         message);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = wendrill_fuzz::as_text(data, size);
  const auto any = json::read_document_with(text, [](json::Reader& r) { return r.skip_value(); });
  // The bytes of a skipped value's strings are not checked, so only UTF-8 text is
  // well-formed when skipping takes it.
  const bool well_formed = any && json::make_valid_utf8(text) == text;
  if (!any) {
    expect_placed(any.error(), text);
  } else if (well_formed) {
    // A number beyond a double's range is still JSON; only the other parser's own limit.
    try {
      const auto parsed = nlohmann::json::parse(text);
      (void)parsed;
    } catch (const nlohmann::json::parse_error&) {
      wendrill_fuzz::broken("taken as JSON but not JSON", text);
    } catch (const nlohmann::json::out_of_range&) {
    }
  }

  auto sample = json::read_document<Sample>(text);
  if (!sample) {
    expect_placed(sample.error(), text);
    // The object form of a word is read as a key and its null, so a malformed one there
    // (`{}`, a second key) is refused as the syntax it lacks.
    const auto& path = sample.error().path;
    const bool at_word = !path.empty() && (path.back() == json::PathSegment(std::string("word")) ||
                                           path.back() == json::PathSegment(std::size_t{9}));
    if (well_formed && !at_word) {
      expect(sample.error().is_shape(), "well-formed text refused for its syntax", sample.error().message());
    }
    return 0;
  }
  expect(any.ok(), "a record read from text that skipping refuses", text);
  if (!std::isfinite(sample->real)) return 0;
  const std::string written = write(*sample);
  auto back = json::read_document<Sample>(written);
  expect(back.ok(), "a written record does not read back", written);
  expect(*back == *sample, "a written record reads back to other values", written);
  return 0;
}

// The pieces under the records: UTF-8 repair, the writer's number and string
// forms, and the UUID text forms.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <string>

#include "json/json_reader.h"
#include "json/json_writer.h"
#include "json/utf8.h"
#include "records/uuid.h"

namespace wendrill_core {
namespace {

// One U+FFFD stands for a maximal invalid part, neither for a single byte nor for a whole bad run.
// E2 82 is a good start cut short, so its two bytes give one mark. ED A0 80 gives three, because
// ED takes 80 to 9F as its second byte, which leaves ED, A0 and 80 invalid one by one.
TEST(Utf8, MakeValidReplacesEachMaximalInvalidPart) {
  const std::string fffd = "\xEF\xBF\xBD";
  // The literal is split after \xFF because the hex escape would otherwise swallow the b as
  // another digit. The NUL row passes its length, 6, since a plain literal would end at the NUL.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain/é€😀", "plain/é€😀"},
      {"a\xFF"
       "b",
       "a" + fffd + "b"},
      {"\xE2\x82", fffd},  // truncated three-byte sequence
      {"\xF0\x9F\x98"
       "x",
       fffd + "x"},                                     // truncated four-byte sequence
      {"\xC0\xAF", fffd + fffd},                        // overlong
      {"\xED\xA0\x80", fffd + fffd + fffd},             // encoded surrogate
      {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},  // above U+10FFFF
      {"\x80", fffd},
      {std::string("nul\0ok", 6), std::string("nul\0ok", 6)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::make_valid_utf8(c.in), c.out) << c.in;
    EXPECT_TRUE(json::is_valid_utf8(json::make_valid_utf8(c.in)));
  }
  EXPECT_FALSE(json::is_valid_utf8("\xC3"));
}

// Whole values keep a ".0" so that they still read as floats, but the exponent form goes without
// one: 1234567890123456.0 is written in full, 1e16 is not.
TEST(JsonWriter, FloatsAreShortestWithAFraction) {
  struct Case {
    double v;
    const char* text;
  } cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {50.0, "50.0"},
      {150.0, "150.0"},
      {100.0 / 3.0, "33.333333333333336"},
      {0.001234, "0.001234"},
      {1.5e-7, "1.5e-7"},
      {1e16, "1e16"},
      {123456789012345680.0, "1.2345678901234568e17"},
      {1234567890123456.0, "1234567890123456.0"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    std::string out;
    json::Writer(out).f64(c.v);
    EXPECT_EQ(out, c.text);
    // NaN and the infinities have no JSON number form and were written as null, so there is no
    // number to read back.
    if (std::isfinite(c.v)) {
      double back = 0;
      json::Reader r(out);
      ASSERT_TRUE(r.read_f64(back) && r.finish()) << out;
      // This comparison takes -0.0 and 0.0 as equal; the sign of zero is checked by the text
      // above.
      EXPECT_EQ(back, c.v) << out;
    }
  }
}

TEST(JsonWriter, NestingAndSeparators) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("a").begin_array().u64(1).begin_object().end_object().begin_array().end_array().null().end_array();
  // The quote, the backslash and control character 01 are escaped, while 7F, the slash and é go
  // out as they are.
  w.field("b", std::string("\"\\\x01\x7f/é"));
  // An empty optional keeps its key and writes null.
  w.field("c", std::optional<std::int64_t>{});
  w.field("d", std::optional<std::int64_t>{-3});
  w.key("e").raw("{\"x\":1}");
  w.end_object();
  EXPECT_EQ(out, "{\"a\":[1,{},[],null],\"b\":\"\\\"\\\\\\u0001\x7f/é\",\"c\":null,\"d\":-3,\"e\":{\"x\":1}}");
}

TEST(JsonWriter, InvalidUtf8IsRepairedSoTheTextReadsBack) {
  std::string out;
  json::Writer(out).string("a\xFF\xC3");
  EXPECT_EQ(out, "\"a\xEF\xBF\xBD\xEF\xBF\xBD\"");
  json::Reader r(out);
  std::string back;
  EXPECT_TRUE(r.read_string(back) && r.finish());
}

TEST(Uuid, TextForms) {
  const std::string canonical = "0f8fad5b-d9cb-469f-a165-70867728950e";
  for (const char* form :
       {"0f8fad5b-d9cb-469f-a165-70867728950e", "0F8FAD5B-D9CB-469F-A165-70867728950E",
        "0f8fad5bd9cb469fa16570867728950e", "{0f8fad5b-d9cb-469f-a165-70867728950e}",
        "urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e", "URN:UUID:0F8FAD5B-D9CB-469F-A165-70867728950E"}) {
    auto id = Uuid::parse(form);
    ASSERT_TRUE(id.ok()) << form << ": " << id.error();
    EXPECT_EQ(id->to_string(), canonical);
  }
  // Near misses of the accepted forms: a digit too few or too many, a hyphen left out or moved by
  // one, an unclosed brace, a non-hex g, a leading space.
  for (const char* bad : {"", "0f8fad5b", "0f8fad5bd9cb469fa16570867728950", "0f8fad5b-d9cb-469f-a165-70867728950",
                          "0f8fad5b-d9cb-469f-a16570867728950e", "0f8fad5b-d9cb-469f-a165-70867728950e0",
                          "{0f8fad5b-d9cb-469f-a165-70867728950e", "(0f8fad5b-d9cb-469f-a165-70867728950e)",
                          "urn:uid:0f8fad5b-d9cb-469f-a165-70867728950e", "0f8fad5b-d9cb-469f-a165-70867728950g",
                          "0f8fad5bd-9cb-469f-a165-70867728950e", " 0f8fad5b-d9cb-469f-a165-70867728950e"}) {
    auto id = Uuid::parse(bad);
    EXPECT_FALSE(id.ok()) << bad;
    if (!id.ok()) {
      EXPECT_FALSE(id.error().empty());
    }
  }
}

TEST(Uuid, RandomV4) {
  std::set<Uuid> seen;
  for (int i = 0; i < 200; ++i) {
    const Uuid id = Uuid::new_v4();
    const std::string t = id.to_string();
    ASSERT_EQ(t.size(), 36u);
    // Index 14 is the version digit, after 8 + 1 + 4 + 1 characters. Index 19 opens the fourth
    // group, whose top two bits are 10 in the RFC variant, hence 8, 9, a or b.
    EXPECT_EQ(t[14], '4');
    EXPECT_NE(std::string("89ab").find(t[19]), std::string::npos) << t;
    EXPECT_EQ(Uuid::parse(t)->to_string(), t);
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
  EXPECT_TRUE(Uuid().is_nil());
}

}  // namespace
}  // namespace wendrill_core

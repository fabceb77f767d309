// Sort rules and the new-download request: golden texts, refusals, round trips.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "json/json_reader.h"
#include "json/json_writer.h"
#include "records/new_download.h"
#include "records/sort_rule.h"

namespace wendrill_core {
namespace {

using json::ErrorCategory;

// The span points into the string and copies nothing, so the string must stay alive and unchanged
// for as long as the span is read.
std::span<const std::uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Compared byte for byte, so the key order (name, extensions, folder), the order of rules and
// extensions and the absence of spaces all count. The adjacent raw literals join into one string,
// with the comma between two rules at the end of the earlier piece.
constexpr const char* kDefaultSortRules =
    R"([{"name":"Video","extensions":["mp4","mkv","avi","mov","wmv","webm","flv","ts","m4v"],"folder":"Videos"},)"
    R"({"name":"Audio","extensions":["mp3","flac","wav","aac","m4a","ogg","opus","wma"],"folder":"Music"},)"
    R"({"name":"Images","extensions":["jpg","jpeg","png","gif","webp","bmp","svg","heic","tiff"],"folder":"Pictures"},)"
    R"({"name":"Documents","extensions":["pdf","doc","docx","xls","xlsx","ppt","pptx","txt","epub","csv","rtf"],"folder":"Documents"},)"
    R"({"name":"Archives","extensions":["zip","rar","7z","tar","gz","bz2","xz","iso"],"folder":"Archives"},)"
    R"({"name":"Programs","extensions":["exe","msi","msix","apk","dmg","deb","appx"],"folder":"Programs"}])";

TEST(SortRules, DefaultsGoldenAndFresh) {
  auto rules = default_sort_rules();
  EXPECT_EQ(json::to_json(rules), kDefaultSortRules);
  // Emptying one returned list must not show in the next call; it would if the function handed out
  // shared storage.
  rules[0].extensions.clear();
  EXPECT_EQ(json::to_json(default_sort_rules()), kDefaultSortRules);  // built afresh every call
  // The helper takes the folder before the extensions, while SortRule's own field order puts the
  // folder last. The extensions keep the order given: "b", "a" is not sorted.
  EXPECT_EQ(make_sort_rule("N", "F", {"b", "a"}), (SortRule{"N", {"b", "a"}, "F"}));
}

TEST(SortRules, ReadingAndRefusals) {
  // Returns the result together with whatever was read, so one helper serves both the accepted
  // text and the refusals, which ignore the rules.
  auto read = [](const std::string& text) {
    std::vector<SortRule> rules;
    Result<void, json::ReadError> r =
        json::read_document_with(text, [&](json::Reader& reader) { return json::read_value(reader, rules); });
    return std::make_pair(std::move(r), rules);
  };
  // Both accepted forms in one list. The object may have its keys in a different order and an
  // unknown key with a nested value, which is skipped; the array goes by position: name,
  // extensions, folder. An empty name and an empty extension list are valid.
  auto [ok, rules] = read(R"([{"folder":"F","x":{"y":[1]},"extensions":[],"name":""},["n",["e"],"f"]])");
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_EQ(rules, (std::vector<SortRule>{{"", {}, "F"}, {"n", {"e"}, "f"}}));

  struct Case {
    std::string input, reason, path;
  } cases[] = {
      {"null", "invalid type: null, expected a sequence", "."},
      {R"([{"name":"a","extensions":[]}])", "missing field `folder`", "[0]"},
      {R"([{"folder":"a"}])", "missing field `name`", "[0]"},
      {R"([["a",[]]])", "invalid length 2, expected struct SortRule with 3 elements", "[0]"},
      {R"([["a",[],"f","x"]])", "invalid length 4, expected struct SortRule with 3 elements", "[0]"},
      {R"([{"name":"a","name":"a","extensions":[],"folder":"f"}])", "duplicate field `name`", "[0]"},
      {R"([{"name":"a","extensions":null,"folder":"f"}])", "invalid type: null, expected a sequence", "[0].extensions"},
      {R"([1])", "invalid type: integer `1`, expected struct SortRule", "[0]"},
  };
  for (const auto& c : cases) {
    auto [r, _] = read(c.input);
    ASSERT_FALSE(r.ok()) << c.input;
    // rfind with position 0 can match only at the start, so this is a prefix test and leaves the
    // rest of the message open.
    EXPECT_EQ(r.error().message().rfind(c.reason, 0), 0u) << c.input << " -> " << r.error().message();
    // A missing or duplicate field is reported at the enclosing element, "[0]"; a value of the
    // wrong type is reported at the field itself, "[0].extensions".
    EXPECT_EQ(r.error().path_text(), c.path) << c.input;
  }
}

TEST(NewDownloadJson, OnlyUrlAndShortArrayTakeDefaults) {
  NewDownload expected;
  expected.url = "https://h/x";
  // Six positions are the shortest array shown to work: url and the five optional fields before
  // headers. One fewer is refused as "invalid length 5" in the Refusals test. Null stands for an
  // absent optional field, but headers needs a list, here an empty one.
  for (const std::string text : {R"({"url":"https://h/x"})", R"(["https://h/x",null,null,null,null,null])",
                                 R"({"unknown":{"a":[1,2]},"url":"https://h/x","unknown":null})",
                                 R"({"url":"https://h/x","kind":null,"chunks":null,"headers":[]})"}) {
    auto r = new_download_from_json(bytes(text));
    ASSERT_TRUE(r.ok()) << text << " -> " << r.error().message();
    EXPECT_EQ(*r, expected) << text;
  }
  // All eleven positions filled, with values that are easy to lose: chunks 0 must stay a set value
  // and not become "absent", 18446744073709551615 is the largest u64, and the kind comes as an
  // object with a null content instead of a plain string.
  auto full = new_download_from_json(
      R"(["u","f","d",0,1,18446744073709551615,[["A","1"],["A","2"]],"p","sha256:ab",{"hls":null},true])");
  ASSERT_TRUE(full.ok()) << full.error().message();
  EXPECT_EQ(full->chunks, std::optional<std::uint32_t>(0));
  EXPECT_EQ(full->auto_delete_after_secs, std::optional<std::uint64_t>(UINT64_MAX));
  // A repeated header name keeps both entries in their order, which a map keyed by name could not
  // do.
  EXPECT_EQ(full->headers, (std::vector<HeaderPair>{{"A", "1"}, {"A", "2"}}));
  EXPECT_EQ(full->kind, std::optional<JobKind>(JobKind::Hls));
  EXPECT_TRUE(full->auto_sort);
}

TEST(NewDownloadJson, GoldenForms) {
  NewDownload only_url;
  only_url.url = "https://h/x";
  // Absent optional fields are written as null, not left out, so the output has all eleven keys in
  // a fixed order.
  EXPECT_EQ(new_download_to_json(only_url),
            R"({"url":"https://h/x","filename":null,"save_dir":null,"chunks":null,"speed_limit_bps":null,)"
            R"("auto_delete_after_secs":null,"headers":[],"page_url":null,"expected_checksum":null,"kind":null,)"
            R"("auto_sort":false})");
  auto full = new_download_from_json(
      R"(["u","f","d",0,1,18446744073709551615,[["A","1"],["A","2"]],"p","sha256:ab",{"hls":null},true])");
  ASSERT_TRUE(full.ok()) << full.error().message();
  // The writer has one form whatever was read: the positional array comes back as an object with
  // keys, and {"hls":null} as "hls".
  EXPECT_EQ(new_download_to_json(*full),
            R"({"url":"u","filename":"f","save_dir":"d","chunks":0,"speed_limit_bps":1,)"
            R"("auto_delete_after_secs":18446744073709551615,"headers":[["A","1"],["A","2"]],"page_url":"p",)"
            R"("expected_checksum":"sha256:ab","kind":"hls","auto_sort":true})");
}

TEST(NewDownloadJson, Refusals) {
  const auto S = ErrorCategory::Syntax;
  const auto D = ErrorCategory::Shape;
  struct Case {
    std::string input, reason;
    ErrorCategory category;
    std::string path;
  } cases[] = {
      {"{}", "missing field `url`", D, "."},
      {R"({"url":null})", "invalid type: null, expected a string", D, "url"},
      {R"({"url":"a","url":"a"})", "duplicate field `url`", D, "."},
      {R"({"url":"a","\u0075rl":"b"})", "duplicate field `url`", D, "."},
      {R"({"url":"a","chunks":-1})", "invalid value: integer `-1`, expected u32", D, "chunks"},
      {R"({"url":"a","chunks":4294967296})", "invalid value: integer `4294967296`, expected u32", D, "chunks"},
      {R"({"url":"a","chunks":2.5})", "invalid type: floating point `2.5`, expected u32", D, "chunks"},
      {R"({"url":"a","kind":"HLS"})", "unknown variant `HLS`, expected `file` or `hls`", D, "kind"},
      {R"({"url":"a","headers":[["A"]]})", "invalid length 1, expected a tuple of size 2", D, "headers[0]"},
      {R"({"url":"a","headers":[["A","b"],["A","b","c"]]})", "invalid length 3, expected a tuple of size 2", D,
       "headers[1]"},
      {R"({"url":"a","headers":null})", "invalid type: null, expected a sequence", D, "headers"},
      {R"({"url":"a","auto_sort":null})", "invalid type: null, expected a boolean", D, "auto_sort"},
      {R"(["a",null,null,null,null])", "invalid length 5, expected struct NewDownload with 11 elements", D, "."},
      {R"(["a",null,null,null,null,null,[],null,null,null,false,1])",
       "invalid length 12, expected struct NewDownload with 11 elements", D, "."},
      {R"("a")", "invalid type: string \"a\", expected struct NewDownload", D, "."},
      {"\xEF\xBB\xBF{\"url\":\"a\"}", "expected value", S, "."},
      {R"({"url":"a",})", "trailing comma", S, "."},
      {"{\"url\":\"a\x01\"}", "control character (\\u0000-\\u001F) found while parsing a string", S, "url"},
      {R"({"url":"\udc00"})", "lone leading surrogate in hex escape", S, "url"},
      {"{\"url\":\"\xC3\x28\"}", "invalid unicode code point", S, "url"},
      {R"({"url":"a"} x)", "trailing characters", S, "."},
  };
  for (const auto& c : cases) {
    auto r = new_download_from_json(bytes(c.input));
    ASSERT_FALSE(r.ok()) << c.input;
    const std::string msg = r.error().message();
    EXPECT_EQ(msg.rfind(c.reason, 0), 0u) << c.input << " -> " << msg;
    // The inputs hold no newline, so the line is 1 for each; the column is not pinned.
    EXPECT_NE(msg.find(" at line 1 column "), std::string::npos) << msg;
    EXPECT_EQ(r.error().category, c.category) << c.input << " -> " << msg;
    // Only Shape errors have their path checked; the paths listed with Syntax cases are not
    // compared.
    if (c.category == D) {
      EXPECT_EQ(r.error().path_text(), c.path) << c.input;
    }
  }
}

// Texts with every control character, quotes, backslashes, "/" and non-ASCII.
std::string random_text(std::mt19937_64& rng) {
  // Multi-byte characters are whole pieces, so a random text never splits one and stays valid
  // UTF-8.
  static const std::vector<std::string> pieces = {"a",  "\"", "\\", "/",  "\x7f", "é",    "€",    "😀", " ",
                                                  "\t", "\n", "\r", "\b", "\f",   "\x01", "\x1f", "Z", "0"};
  std::string s;
  // Zero to five pieces, so empty strings come up too.
  const auto n = rng() % 6;
  for (std::uint64_t i = 0; i < n; ++i) s += pieces[rng() % pieces.size()];
  return s;
}

// The value is built before the coin is tossed, so its random draws are used up even when the
// result is empty.
template <class T>
std::optional<T> maybe(std::mt19937_64& rng, T value) {
  return rng() % 2 ? std::optional<T>(value) : std::nullopt;
}

TEST(RequestRecordsJson, RoundTrip) {
  // The fixed seed gives the same records on each run, so a failure can be repeated. Adding or
  // moving a draw changes the records after it.
  std::mt19937_64 rng(20261216);
  for (int i = 0; i < 300; ++i) {
    NewDownload d;
    d.url = random_text(rng);
    d.filename = maybe(rng, random_text(rng));
    d.save_dir = maybe(rng, random_text(rng));
    // The cast keeps the low 32 bits, so values over the whole u32 range occur.
    d.chunks = maybe(rng, static_cast<std::uint32_t>(rng()));
    d.speed_limit_bps = maybe(rng, static_cast<std::uint64_t>(rng()));
    // Just the two ends of the range, 0 and the largest u64.
    d.auto_delete_after_secs = maybe(rng, rng() % 2 ? UINT64_MAX : std::uint64_t{0});
    // Braces evaluate name before value, which keeps the sequence of draws fixed; function
    // arguments would not promise that order.
    for (auto n = rng() % 3; n > 0; --n) d.headers.push_back({random_text(rng), random_text(rng)});
    d.page_url = maybe(rng, random_text(rng));
    d.expected_checksum = maybe(rng, random_text(rng));
    d.kind = maybe(rng, rng() % 2 ? JobKind::File : JobKind::Hls);
    d.auto_sort = rng() % 2;
    const std::string text = new_download_to_json(d);
    auto back = new_download_from_json(bytes(text));
    ASSERT_TRUE(back.ok()) << text << " -> " << back.error().message();
    EXPECT_EQ(*back, d) << text;
    // Equal records must also give equal text, so reading and writing again changes no byte.
    EXPECT_EQ(new_download_to_json(*back), text);

    std::vector<SortRule> rules;
    for (auto n = rng() % 3; n > 0; --n) {
      SortRule rule{random_text(rng), {}, random_text(rng)};
      for (auto e = rng() % 3; e > 0; --e) rule.extensions.push_back(random_text(rng));
      rules.push_back(rule);
    }
    const std::string rules_text = json::to_json(rules);
    auto rules_back = json::read_document<std::vector<SortRule>>(rules_text);
    ASSERT_TRUE(rules_back.ok()) << rules_text;
    EXPECT_EQ(*rules_back, rules);
    EXPECT_EQ(json::to_json(*rules_back), rules_text);
  }
}

}  // namespace
}  // namespace wendrill_core

// Refusals of the strict reader, through the job record: message and category.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "json/json_reader.h"
#include "records/download_job.h"

namespace wendrill_core {
namespace {

using json::ErrorCategory;

// Values are raw JSON, so strings carry their own quotes. The order matters too: with several keys
// dropped, the table below expects the error to name the one that stands first here, as in url
// before created_at.
const std::vector<std::pair<std::string, std::string>> kRequired = {
    {"id", R"("0f8fad5b-d9cb-469f-a165-70867728950e")"},
    {"url", R"("u")"},
    {"filename", R"("f")"},
    {"save_path", R"("p")"},
    {"downloaded_bytes", "0"},
    {"chunks", "[]"},
    {"chunk_count", "0"},
    {"status", R"("queued")"},
    {"speed_bps", "0"},
    {"supports_range", "false"},
    {"created_at", "0"},
    {"updated_at", "0"},
};

// The twelve required keys, less `drop`, followed by the raw `extra` members.
std::string job_text(const std::string& extra = "", std::vector<std::string> drop = {}) {
  std::string out = "{";
  for (const auto& [k, v] : kRequired) {
    bool dropped = false;
    for (const auto& d : drop) dropped = dropped || d == k;
    if (dropped) continue;
    // Size 1 means that just the opening brace is there, so a dropped first key leaves no stray
    // comma.
    if (out.size() > 1) out += ',';
    out += '"' + k + "\":" + v;
  }
  // The extra text goes in unchecked and last. It may repeat a key already written, which is how
  // the duplicate field cases are built.
  if (!extra.empty()) out += (out.size() > 1 ? "," : "") + extra;
  return out + "}";
}

// `key` replaced by the raw value.
std::string job_with(const std::string& key, const std::string& value) {
  // The key moves to the end of the object, and the value may be broken JSON:
  // job_with("chunk_count", "01") ends in "chunk_count":01}.
  return job_text("\"" + key + "\":" + value, {key});
}

// The record's own object counts as one level, so nested(128) holds 127 arrays inside it. The
// depth must be at least 1; with 0 the subtraction would wrap to a huge string length.
std::string nested(int depth) {
  return job_text("\"x\":" + std::string(static_cast<std::size_t>(depth - 1), '[') +
                  std::string(static_cast<std::size_t>(depth - 1), ']'));
}

struct Case {
  std::string input;
  std::string reason;  // the message up to " at line"
  ErrorCategory category;
};

// Syntax mostly means text that is not JSON, Shape means JSON that does not fit the record. The
// line is not quite there, though: null or 3 as a status and null as a kind are expected as
// Syntax, with "expected value".
TEST(JsonRefusals, Table) {
  const auto S = ErrorCategory::Syntax;
  const auto D = ErrorCategory::Shape;
  // The wording for integers depends on what they fit. 4294967296 is too big for u32 but is still
  // read as an integer, so it is an "invalid value"; 18446744073709551616 is 2^64, past u64, so it
  // is read as a floating point number and becomes an "invalid type". In the "a\tb" row the tab is
  // a real control character, whereas the raw literals keep their backslashes for the JSON reader.
  // Arrays stand for structs by position, which is why their errors speak of lengths.
  const std::vector<Case> cases = {
      {"\xEF\xBB\xBF" + job_text(), "expected value", S},
      {job_text().insert(job_text().size() - 1, ","), "trailing comma", S},
      {job_with("chunks", "[{\"index\":0,\"start\":0,\"end\":1,\"written\":0,}]"), "trailing comma", S},
      {job_text("\"x\":[1,]"), "trailing comma", S},
      {job_with("url", "\"a\tb\""), "control character (\\u0000-\\u001F) found while parsing a string", S},
      {job_with("url", R"("\ud800")"), "unexpected end of hex escape", S},
      {job_with("url", R"("\ud800\u0041")"), "lone leading surrogate in hex escape", S},
      {job_with("url", R"("\udc00")"), "lone leading surrogate in hex escape", S},
      {job_with("url", R"("\x")"), "invalid escape", S},
      {"{\"url\":\"\\u12", "EOF while parsing a string", S},
      {job_with("url", R"("\u12g4")"), "invalid escape", S},
      {job_with("chunk_count", "01"), "invalid number", S},
      {job_with("chunk_count", "+1"), "expected value", S},
      {job_with("chunk_count", "1."), "invalid number", S},
      {job_with("chunk_count", "1e400"), "number out of range", S},
      {job_text() + " x", "trailing characters", S},
      {job_text().substr(0, 20), "EOF while parsing a string", S},
      {"{\"url\":\"u\"", "EOF while parsing an object", S},
      {"{\"url\":", "EOF while parsing a value", S},
      {"{\"chunks\":[", "EOF while parsing a list", S},
      {"", "EOF while parsing a value", S},
      {"{\"id\" 1}", "expected `:`", S},
      {"{\"url\":\"a\" \"b\":1}", "expected `,` or `}`", S},
      {"{1:2}", "key must be a string", S},
      {job_text("\"x\":[1 2]"), "expected `,` or `]`", S},
      {job_with("supports_range", "tru"), "expected ident", S},
      {job_text("/* c */ \"x\":1"), "key must be a string", S},
      {nested(128), "recursion limit exceeded", S},
      // Shape errors.
      {"{}", "missing field `id`", D},
      {job_text("", {"url", "created_at"}), "missing field `url`", D},
      {job_text("", {"updated_at", "supports_range"}), "missing field `supports_range`", D},
      {job_text("\"chunk_count\":\"8\",\"chunk_count\":8", {"chunk_count"}), "invalid type: string \"8\", expected u32",
       D},
      {job_text("\"error\":null,\"error\":null"), "duplicate field `error`", D},
      {job_text("\"url\":\"u\"", {}), "duplicate field `url`", D},
      {job_with("chunk_count", "4294967296"), "invalid value: integer `4294967296`, expected u32", D},
      {job_with("chunk_count", "-1"), "invalid value: integer `-1`, expected u32", D},
      {job_with("chunk_count", "8.0"), "invalid type: floating point `8.0`, expected u32", D},
      {job_with("downloaded_bytes", "18446744073709551616"),
       "invalid type: floating point `18446744073709552000.0`, expected u64", D},
      {job_with("downloaded_bytes", "1e3"), "invalid type: floating point `1000.0`, expected u64", D},
      {job_with("created_at", "9223372036854775808"), "invalid value: integer `9223372036854775808`, expected i64", D},
      {job_with("created_at", "-9223372036854775809"),
       "invalid type: floating point `-9223372036854776000.0`, expected i64", D},
      {job_with("supports_range", "1"), "invalid type: integer `1`, expected a boolean", D},
      {job_with("supports_range", "\"true\""), "invalid type: string \"true\", expected a boolean", D},
      {job_with("url", "null"), "invalid type: null, expected a string", D},
      {job_with("status", "\"Paused\""),
       "unknown variant `Paused`, expected one of `queued`, `connecting`, `downloading`, `paused`, "
       "`completed`, `failed`, `cancelled`",
       D},
      {job_with("status", "\" paused\""), "unknown variant ` paused`, expected one of", D},
      {job_with("status", "null"), "expected value", S},
      {job_with("status", "3"), "expected value", S},
      {job_text("\"kind\":\"HLS\""), "unknown variant `HLS`, expected `file` or `hls`", D},
      {job_text("\"kind\":{\"hls\":1}"), "invalid type: integer `1`, expected unit", D},
      {job_with("id", "\"0f8fad5b-d9cb-469f-a165-70867728950\""), "UUID parsing failed: ", D},
      {job_with("id", "\"0f8fad5bd9cb469fa16570867728950e0\""), "UUID parsing failed: ", D},
      {job_with("id", "\"{0f8fad5b-d9cb-469f-a165-70867728950e\""), "UUID parsing failed: ", D},
      {job_with("id", "\"0f8fad5b-d9cb-469f-a165-70867728950g\""), "UUID parsing failed: ", D},
      {job_with("id", "7"), "invalid type: integer `7`, expected a formatted UUID string", D},
      {job_text("\"links\":null"), "invalid type: null, expected a sequence", D},
      {job_text("\"headers\":null"), "invalid type: null, expected a sequence", D},
      {job_text("\"kind\":null"), "expected value", S},
      {job_text("\"link_expired\":null"), "invalid type: null, expected a boolean", D},
      {job_text("\"auto_sort\":null"), "invalid type: null, expected a boolean", D},
      {job_text("\"segments_total\":null"), "invalid type: null, expected u32", D},
      {job_text("\"headers\":[[\"a\"]]"), "invalid length 1, expected a tuple of size 2", D},
      {job_text("\"headers\":[[\"a\",\"b\",\"c\"]]"), "invalid length 3, expected a tuple of size 2", D},
      {job_text("\"headers\":[[\"a\",1]]"), "invalid type: integer `1`, expected a string", D},
      {job_with("chunks", "[{\"index\":0,\"start\":0,\"end\":1}]"), "missing field `written`", D},
      {job_with("chunks", "[[0,0,1]]"), "invalid length 3, expected struct ChunkState with 4 elements", D},
      {job_with("chunks", "[[0,0,1,0,0]]"), "invalid length 5, expected struct ChunkState with 4 elements", D},
      {job_with("chunks", "[\"c\"]"), "invalid type: string \"c\", expected struct ChunkState", D},
      {job_text("\"links\":[{\"name\":\"a\",\"ip\":\"b\",\"bytes\":0,\"speed_bps\":0,\"connections\":0}]"),
       "missing field `active`", D},
      {job_text("\"links\":[[\"a\",\"b\",0,0,0]]"), "invalid length 5, expected struct LinkStat with 7 elements", D},
      {"[]", "invalid length 0, expected struct DownloadJob with 35 elements", D},
      {"\"x\"", "invalid type: string \"x\", expected struct DownloadJob", D},
      {"null", "invalid type: null, expected struct DownloadJob", D},
  };
  for (const auto& c : cases) {
    auto r = job_from_json(c.input);
    // Stops the test at an accepted input, so error() is read from refused results alone.
    ASSERT_FALSE(r.ok()) << c.input;
    const std::string msg = r.error().message();
    // A match at position 0 makes the reason a prefix. Rows can therefore stop early, as "UUID
    // parsing failed: " does, and the position is checked apart from it.
    EXPECT_EQ(msg.rfind(c.reason, 0), 0u) << "input: " << c.input << "\n got: " << msg;
    EXPECT_NE(msg.find(" at line "), std::string::npos) << msg;
    EXPECT_EQ(r.error().category, c.category) << c.input << " -> " << msg;
  }
}

TEST(JsonRefusals, AcceptedNeighbours) {
  // The accepted side of the edges above.
  const std::vector<std::string> ok = {
      nested(127),
      " \t\r\n" + job_text() + " \n\t\r",
      job_with("chunk_count", "0"),
      job_with("created_at", "-5"),
      job_with("created_at", "-0"),
      job_with("chunk_count", "-0"),
      job_with("id", "\"0F8FAD5B-D9CB-469F-A165-70867728950E\""),
      job_with("id", "\"0f8fad5bd9cb469fa16570867728950e\""),
      job_with("id", "\"{0f8fad5b-d9cb-469f-a165-70867728950e}\""),
      job_with("id", "\"URN:uuid:0f8fad5b-d9cb-469f-a165-70867728950e\""),
      job_with("status", "{\"paused\":null}"),
      job_text("\"x\":1,\"x\":{\"a\":[1,{\"b\":null}]},\"x\":[true,\"s\"]"),
      job_text("\"\\u0069d2\":1"),
      job_text("\"error\":null"),
  };
  for (const auto& text : ok) {
    auto r = job_from_json(text);
    EXPECT_TRUE(r.ok()) << text << "\n -> " << (r.ok() ? "" : r.error().message());
  }
}

TEST(JsonRefusals, EscapedKeyNamesItsField) {
  // "\u0075rl" is "url" once unescaped: a second url.
  auto r = job_from_json(job_text("\"\\u0075rl\":\"v\""));
  ASSERT_FALSE(r.ok());
  // The reason leaves out the position that message() appends, so it can be compared whole.
  EXPECT_EQ(r.error().reason, "duplicate field `url`");
  // With the plain url dropped, the escaped key is the sole one and must fill the field.
  auto r2 = job_from_json(job_text("\"\\u0075rl\":\"v\"", {"url"}));
  ASSERT_TRUE(r2.ok()) << r2.error().message();
  EXPECT_EQ(r2->url, "v");
}

TEST(JsonRefusals, ByteReaderRefusesInvalidUtf8InFields) {
  // The span does not own the bytes; the string behind it has to live until the parse returns.
  auto bytes = [](const std::string& s) {
    return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  };
  // C3 opens a two-byte sequence, but 28 is a plain parenthesis and no continuation byte.
  const std::string bad_value = job_with("url", "\"a\xC3\x28\"");
  // The bad byte sits in the key of an unknown member, so skipped members are checked as well.
  const std::string bad_key = job_text("\"\xFF\":1");
  // C0 AF would decode to a slash, 2F, in two bytes where one is enough. The next text encodes
  // U+D800, a surrogate, which UTF-8 does not allow.
  const std::string overlong = job_with("url", "\"\xC0\xAF\"");
  const std::string surrogate = job_with("url", "\"\xED\xA0\x80\"");
  for (const auto* text : {&bad_value, &bad_key, &overlong, &surrogate}) {
    auto r = job_from_json_bytes(bytes(*text));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().reason, "invalid unicode code point");
    EXPECT_TRUE(r.error().is_syntax());
  }
  // The temporary string lasts until the end of this full expression, long enough for the call. E2
  // 82 AC is the euro sign, a valid three-byte sequence.
  auto good = job_from_json_bytes(bytes(job_with("url", "\"\xE2\x82\xAC\"")));
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(good->url, "\xE2\x82\xAC");
}

TEST(JsonRefusals, PositionAndPath) {
  auto r = job_from_json("{\n  \"url\": 5\n}");
  ASSERT_FALSE(r.ok());
  // Lines and columns count from 1: two spaces, five characters of key, a colon and a space put
  // the 5 in column 10.
  EXPECT_EQ(r.error().message(), "invalid type: integer `5`, expected a string at line 2 column 10");
  EXPECT_EQ(r.error().path_text(), "url");
  EXPECT_EQ(r.error().message_with_path(), "url: " + r.error().message());

  // The second chunk also lacks its other fields, but the bad index is met first and is the error
  // reported. List positions in the path count from 0, hence chunks[1].
  auto c = job_from_json(job_with("chunks", "[{\"index\":0,\"start\":0,\"end\":1,\"written\":0},{\"index\":-1}]"));
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().path_text(), "chunks[1].index");

  auto m = job_from_json("{}");
  ASSERT_FALSE(m.ok());
  // A missing field shows once the object closes, so the position is that of the closing brace,
  // column 2.
  EXPECT_EQ(m.error().message(), "missing field `id` at line 1 column 2");
  // An error on the record itself has no field to name, and its path is a lone dot.
  EXPECT_EQ(m.error().path_text(), ".");
}

}  // namespace
}  // namespace wendrill_core

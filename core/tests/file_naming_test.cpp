/*
 * Checks how a download gets its file name and size from a URL path or from response headers, and
 * how that name is made fit for the file system. Most tests are tables of input and expected
 * output run through one function. Names from headers are decoded first and sanitised afterwards,
 * and one test follows that whole path with hostile input. A value that cannot be read is expected
 * as an empty optional, while a name with nothing left after trimming becomes download.bin.
 */
#include "engine/file_naming.h"
#include "engine/job_naming.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_dir.h"

namespace wendrill_core {
namespace {

using std::nullopt;
using std::optional;
using std::string;

// Builds names of a known length, counted in copies of s and not in bytes.
string repeat(std::string_view s, int n) {
  string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// The order of the steps shows in the results. Forbidden characters become underscores first, then
// dots and blanks are trimmed from both ends. "../../etc/passwd" turns into ".._.._etc_passwd" and
// then loses its leading dots, which gives "_.._etc_passwd".
TEST(SanitizeFileName, Table) {
  struct Case {
    string in, out;
  };
  // The cut to 180 characters can expose a new blank or dot at the end. With 178 letters and ". b"
  // the cut leaves ". " at the end, and the second trim brings the name back to 178.
  const Case cases[] = {
      {"report: Q1/Q2?.pdf", "report_ Q1_Q2_.pdf"},
      {"  ..hidden..  ", "hidden"},
      {"...", "download.bin"},
      {"", "download.bin"},
      {" \t ", "_"},  // a tab is a control character first, so it is no longer trimmed
      {"..", "download.bin"},
      {"a<b>c*d|e\"f\\g", "a_b_c_d_e_f_g"},
      {"tab\there\nnul" + string(1, '\0') + "x\x7f", "tab_here_nul_x_"},
      {"c1\xC2\x85"
       "ctl\xC2\x9F",
       "c1_ctl_"},                                         // U+0085, U+009F
      {"\xC2\xA0\xE3\x80\x80 name \xE2\x80\xAF", "name"},  // NBSP, ideographic space, NNBSP
      {"\xFFname\xC3", "\xEF\xBF\xBDname\xEF\xBF\xBD"},    // broken UTF-8 becomes U+FFFD
      {"../../etc/passwd", "_.._etc_passwd"},
      {"C:\\Windows\\win.ini", "C__Windows_win.ini"},
      {repeat("a", 200), repeat("a", 180)},
      {repeat("a", 179) + " b", repeat("a", 179)},  // trimmed again after the cut
      {repeat("a", 178) + ". b", repeat("a", 178)},
      {"\xE2\x80\xAEtxt.exe", "_txt.exe"},  // a right-to-left override would show "exe.txt"
      {"a\xE2\x80\xAA"
       "b\xE2\x80\xAB"
       "c\xE2\x80\xAC"
       "d\xE2\x80\xAD"
       "e",
       "a_b_c_d_e"},                                                       // U+202A to U+202D
      {"\xE2\x81\xA6x\xE2\x81\xA7y\xE2\x81\xA8z\xE2\x81\xA9", "_x_y_z_"},  // U+2066 to U+2069
      {"name. ", "name"},
      {" .\xC2\xA0. ", "download.bin"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sanitize_file_name(c.in), c.out) << "input: " << c.in;
  }
}

// Two limits apply, 180 characters and then 255 bytes, and multi-byte text reaches the second one
// first. No character may be split, so a result can be a few bytes short of the limit.
TEST(SanitizeFileName, CutsTo255BytesAtCharacterBoundaryKeepingExtension) {
  struct Case {
    string in, out;
  };
  const string euro = "\xE2\x82\xAC";       // 3 bytes
  const string e_acute = "\xC3\xA9";        // 2 bytes
  const string emoji = "\xF0\x9F\x98\x80";  // 4 bytes
  // In the first row ".pdf" takes 4 of the 255 bytes. The remaining 251 hold 83 euro signs of 3
  // bytes, 249 in all. In the fourth row 85 + 171 is 256, one byte too many, and a whole euro sign
  // goes. In the last row the 40 letters after the dot do not count as an extension, so the cut
  // falls among them: 60 + 180 + 1 + 14 is 255.
  const Case cases[] = {
      {repeat(euro, 100) + ".pdf", repeat(euro, 83) + ".pdf"},  // 249 + 4 bytes
      {repeat(e_acute, 200), repeat(e_acute, 127)},             // 180 chars, then 254 bytes
      {repeat(emoji, 70), repeat(emoji, 63)},                   // 252 bytes
      {repeat("a", 85) + repeat(euro, 57), repeat("a", 85) + repeat(euro, 56)},
      {repeat("x", 60) + repeat(euro, 60) + "." + repeat("e", 40),  // long "extension": plain cut
       repeat("x", 60) + repeat(euro, 60) + "." + repeat("e", 14)},
  };
  wendrill_test::TempDir dir;
  for (const auto& c : cases) {
    const string got = sanitize_file_name(c.in);
    EXPECT_EQ(got, c.out) << "input of " << c.in.size() << " bytes";
    EXPECT_LE(got.size(), 255u);
    // Creating the file lets the real file system confirm that the name is not too long.
    std::ofstream f(dir / got);
    EXPECT_TRUE(f.good()) << "cannot create a file named with " << got.size() << " bytes";
  }
  // A name exactly at the limit must come back unchanged, which catches a bound that is off by
  // one.
  const string exact = repeat("a", 100) + repeat(euro, 51) + ".z";  // 255 bytes, 153 chars
  EXPECT_EQ(sanitize_file_name(exact), exact);
}

// The name is what follows the last slash, and a path that does not begin with a slash gives the
// default. Escapes stay encoded, so %2F cannot turn into a separator. Leading dots are still
// trimmed, as the last row shows.
TEST(FileNameFromUrl, LastPathSegmentUndecoded) {
  struct Case {
    string path, out;
  };
  const Case cases[] = {
      {"/", "download.bin"},
      {"/files/", "download.bin"},
      {"", "download.bin"},
      {"relative/name.zip", "download.bin"},
      {"/files/my%20file.zip", "my%20file.zip"},
      {"/a/report.pdf", "report.pdf"},
      {"/a/..%2F..%2Fpasswd", "%2F..%2Fpasswd"},
  };
  for (const auto& c : cases) EXPECT_EQ(file_name_from_url_path(c.path), c.out) << c.path;

  // Any parsed URL type with a path() serves; the query is not part of the path.
  struct ParsedUrl {
    string p;
    const string& path() const { return p; }
  };
  EXPECT_EQ(file_name_from_url(ParsedUrl{"/dl/setup.exe"}), "setup.exe");
}

// The total is the text between the first slash and the next one, if there is one, and it must
// consist of digits alone. Signs and blanks are refused. The largest 64-bit value is accepted, and
// one more gives none instead of wrapping round to 0.
TEST(ContentRangeTotal, Table) {
  struct Case {
    optional<string> in;
    optional<std::uint64_t> out;
  };
  const Case cases[] = {
      {nullopt, nullopt},
      {"bytes 0-0/5242880", 5242880},
      {"bytes 0-0/7340032", 7340032},
      {"bytes */5242880", 5242880},
      {"bytes 0-0/*", nullopt},
      {"5242880", nullopt},
      {"bytes 0-0/", nullopt},
      {"bytes 0-0/+12", nullopt},
      {"bytes 0-0/-12", nullopt},
      {"bytes 0-0/ 12", nullopt},
      {"bytes 0-0/12 ", nullopt},
      {"bytes 0-0/12/34", 12},
      {"bytes 0-0/18446744073709551615", UINT64_MAX},
      {"bytes 0-0/18446744073709551616", nullopt},
      {"bytes 0-0/99999999999999999999999", nullopt},
  };
  for (const auto& c : cases) {
    // The view points into the table row, which outlives the call. An empty optional stands for a
    // header that was not sent.
    optional<std::string_view> v;
    if (c.in) v = *c.in;
    EXPECT_EQ(content_range_total(v), c.out) << c.in.value_or("(none)");
  }
}

// A usable filename* wins over filename wherever it stands, and without its charset and quotes it
// is passed over for the plain one. Parameter names must match as a whole, and a semicolon inside
// quotes does not end a value. Broken escapes such as %zz are kept as text. Raw bytes that are not
// UTF-8 are read as ISO-8859-1, so E9 becomes C3 A9.
TEST(ContentDisposition, FileNameTable) {
  struct Case {
    string value;
    optional<string> name;
  };
  // The two empty values differ: an empty filename* gives an empty name, while an empty quoted
  // filename gives none.
  const Case cases[] = {
      {"attachment; filename=\"report.pdf\"", "report.pdf"},
      {"ATTACHMENT; FILENAME=Report.PDF", "Report.PDF"},
      {"attachment; filename*=UTF-8''%E2%82%AC%20rates.txt; filename=rates.txt", "\xE2\x82\xAC rates.txt"},
      {"attachment; filename=rates.txt; filename*=UTF-8''%e2%82%ac.txt", "\xE2\x82\xAC.txt"},
      {"attachment; filename*=UTF-8''", ""},
      {"attachment; filename*=x.txt", nullopt},
      {"attachment; filename*=x.txt; filename=y.txt", "y.txt"},
      {"attachment; filename*=UTF-8'en'x.txt", "x.txt"},
      {"attachment; filename*=utf-8'en-GB'%C3%A9.txt", "\xC3\xA9.txt"},
      {"attachment; filename*=ISO-8859-1''%E9t%E9.txt", "\xC3\xA9t\xC3\xA9.txt"},
      {"attachment; filename*=iso-8859-1'fr'%E9.txt; filename=e.txt", "\xC3\xA9.txt"},
      {"attachment; filename=\"a;b.txt\"", "a;b.txt"},
      {"attachment; filename=\"say \\\"hi\\\".txt\"; size=3", "say \"hi\".txt"},
      {"attachment; xfilename=evil.exe; filename=good.txt", "good.txt"},
      {"attachment; filename*x=evil.exe; filenamex=evil.exe", nullopt},
      {"attachment; name=\"filename=evil.exe\"; filename=good.txt", "good.txt"},
      {"attachment; filename = \"x.txt\"", "x.txt"},
      {"attachment ;filename=  y.txt  ; size=1", "y.txt"},
      {"attachment; filename=\"\xC3\xA9t\xC3\xA9.txt\"", "\xC3\xA9t\xC3\xA9.txt"},  // raw UTF-8
      {"attachment; filename=\xE9t\xE9.txt", "\xC3\xA9t\xC3\xA9.txt"},              // raw ISO-8859-1
      {"filename=bare.txt", "bare.txt"},
      {"attachment; filename=first.txt; filename=second.txt", "first.txt"},
      {"attachment; filename*=UTF-8''100%.txt", "100%.txt"},
      {"attachment; filename*=UTF-8''%zz%4", "%zz%4"},
      {"attachment; filename*= \"UTF-8''quoted.txt\" ", "quoted.txt"},
      {"attachment; filename*=UTF-8''a''b", "a"},
      {"attachment; filename*=UTF-8''%FF%C3x", "\xEF\xBF\xBD\xEF\xBF\xBDx"},
      {"attachment;\tfilename=tab.txt", "tab.txt"},
      {"attachment; filename=\"\"", nullopt},
      {"inline", nullopt},
  };
  for (const auto& c : cases) {
    // Going through the header reader also covers the lookup of the header and the check of its
    // bytes.
    auto info = read_response_headers(HeaderMap{{"Content-Disposition", c.value}}, nullopt);
    EXPECT_EQ(info.filename, c.name) << c.value;
  }
  // A control byte makes the whole header absent.
  for (const string bad : {"attachment; filename=a\rb.txt", "attachment; filename=a\x7f.txt"}) {
    EXPECT_EQ(read_response_headers(HeaderMap{{"Content-Disposition", bad}}, nullopt).filename, nullopt);
  }
}

TEST(PlaceholderName, TheDefaultNameInEveryFormItIsMadeUniqueIn) {
  const string uuid = Uuid::new_v4().to_string();
  for (const string& yes :
       std::vector<string>{"download.bin", "download (1).bin", "download (999).bin", "download-" + uuid + ".bin"}) {
    EXPECT_TRUE(is_placeholder_name(yes)) << yes;
  }
  // The number starts at 1 and needs the blank before its bracket. The text after the hyphen must
  // be a UUID, and the whole name has to match, not just a part of it.
  for (const char* no : {"download", "download (0).bin", "download ().bin", "download (1a).bin", "download(1).bin",
                         "download-x.bin", "download (1).bin.txt", "notes.txt", "my download.bin"}) {
    EXPECT_FALSE(is_placeholder_name(no)) << no;
  }
}

// Decoding can bring back slashes, NUL bytes and leading dots, so a decoded name must go through
// sanitize_file_name before it is used as a file name. "%2E%2E" decodes to "..", trimming leaves
// nothing, and the default name takes over.
TEST(ContentDisposition, DecodedNamesAreHarmlessAfterSanitising) {
  struct Case {
    string encoded, sanitized;
  };
  const Case cases[] = {
      {"..%2F..%2Fetc%2Fpasswd", "_.._etc_passwd"},
      {"..%5C..%5Cboot.ini", "_.._boot.ini"},
      {"%2E%2E", "download.bin"},
      {"%2Fabs%2Fpath", "_abs_path"},
      {"nul%00byte%0Aline", "nul_byte_line"},
      {"%C0%AF%C0%AFx", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDx"},  // overlong "/"
  };
  for (const auto& c : cases) {
    auto name = content_disposition_file_name("attachment; filename*=UTF-8''" + c.encoded);
    ASSERT_TRUE(name) << c.encoded;
    const string safe = sanitize_file_name(*name);
    EXPECT_EQ(safe, c.sanitized) << c.encoded;
    EXPECT_EQ(safe.find('/'), string::npos);
    EXPECT_EQ(safe.find('\0'), string::npos);
    // front() needs a name that is not empty, which the default name provides for.
    EXPECT_NE(safe.front(), '.');
  }
}

// The fallback size is used when Content-Length is absent or is not plain digits. A length of 0 is
// a real value and wins over the fallback of 9. Range support needs the word bytes in the list, in
// upper or lower case.
TEST(ReadResponseHeaders, SizeRangesAndType) {
  struct Case {
    HeaderMap headers;
    optional<std::uint64_t> fallback;
    optional<std::uint64_t> total;
    bool ranges;
  };
  const Case cases[] = {
      {{{"Content-Length", "1234"}}, 9, 1234, false},
      {{{"Content-Length", "0"}}, 9, 0, false},
      {{{"Content-Length", "abc"}}, 9, 9, false},
      {{{"Content-Length", "+5"}}, 9, 9, false},
      {{}, 9, 9, false},
      {{}, nullopt, nullopt, false},
      {{{"content-length", "5"}, {"Content-Length", "6"}}, nullopt, 5, false},  // the first counts
      {{{"Accept-Ranges", "none"}}, nullopt, nullopt, false},
      {{{"Accept-Ranges", "Bytes"}}, nullopt, nullopt, true},
      {{{"accept-ranges", "x, BYTES"}}, nullopt, nullopt, true},
  };
  for (const auto& c : cases) {
    auto info = read_response_headers(c.headers, c.fallback);
    EXPECT_EQ(info.total_bytes, c.total);
    EXPECT_EQ(info.accept_ranges, c.ranges);
  }
  auto typed = read_response_headers(HeaderMap{{"Content-Type", " Text/HTML; charset=UTF-8"}}, nullopt);
  // The type comes back exactly as sent, with its leading blank and capitals, so whoever compares
  // it has to normalise it.
  EXPECT_EQ(typed.content_type, " Text/HTML; charset=UTF-8");
  EXPECT_EQ(typed.filename, nullopt);
  // An unreadable first value hides the header; a later duplicate does not stand in.
  auto hidden =
      read_response_headers(HeaderMap{{"Content-Type", "text/\x80"}, {"Content-Type", "text/plain"}}, nullopt);
  EXPECT_EQ(hidden.content_type, nullopt);
}

TEST(HeaderMap, KeepsOrderAndDuplicatesWithCaseInsensitiveLookup) {
  HeaderMap h;
  h.add("Set-Cookie", "a=1");
  h.add("Content-Type", "text/plain");
  h.add("set-cookie", "b=2");
  EXPECT_EQ(h.get("SET-COOKIE"), "a=1");
  EXPECT_EQ(h.get_all("Set-Cookie"), (std::vector<std::string_view>{"a=1", "b=2"}));
  EXPECT_EQ(h.get("Content-Length"), nullopt);
  ASSERT_EQ(h.size(), 3u);
  // Lookup ignores case, but the stored name keeps the spelling it was added with.
  EXPECT_EQ(h.entries()[2].first, "set-cookie");
}

}  // namespace
}  // namespace wendrill_core

/*
 * Checks how URLs are parsed, joined and refused, and how a URL is cut down before it is logged.
 * Most cases sit in tables of input and expected text, and a loop runs each row through the call
 * under test. Joins start from a base that is parsed and asserted first, because the joined result
 * is built from its parts. The tests share no state, so their order does not matter.
 */
#include "http/url.h"

#include <gtest/gtest.h>

namespace wendrill_core {
namespace {

TEST(Url, ResolvesReferencesLikeABrowser) {
  auto base = Url::parse("HTTPS://CDN.Example.com:443/a/b/index.m3u8?token=abc#frag");
  ASSERT_TRUE(base.ok());
  // Scheme and host are lowered and port 443 goes, being the default for https; path, query and
  // fragment stay as given.
  EXPECT_EQ(base->str(), "https://cdn.example.com/a/b/index.m3u8?token=abc#frag");
  // Relative paths start from the base's folder, /a/b/, so "../up.ts" lands in /a/. A new path
  // drops the base's query, "?token=new" keeps the path, and "#part" keeps both. In "//%33/x" the
  // host decodes to "3", which is read as an IPv4 number and gives 0.0.0.3.
  struct Case {
    const char* reference;
    const char* resolved;
  } cases[] = {
      {"seg0.ts", "https://cdn.example.com/a/b/seg0.ts"},
      {"/root/seg.ts", "https://cdn.example.com/root/seg.ts"},
      {"../up.ts", "https://cdn.example.com/a/up.ts"},
      {"sub/./x/../seg.ts", "https://cdn.example.com/a/b/sub/seg.ts"},
      {"http://other.example/z.ts?q=1", "http://other.example/z.ts?q=1"},
      {"//mirror.example/p.ts", "https://mirror.example/p.ts"},
      {"?token=new", "https://cdn.example.com/a/b/index.m3u8?token=new"},
      {"#part", "https://cdn.example.com/a/b/index.m3u8?token=abc#part"},
      {"#", "https://cdn.example.com/a/b/index.m3u8?token=abc"},
      {"seg 1.ts", "https://cdn.example.com/a/b/seg%201.ts"},
      {"seg.ts?name=a b&x=\"<>\"", "https://cdn.example.com/a/b/seg.ts?name=a%20b&x=%22%3C%3E%22"},
      {"already%20encoded.ts", "https://cdn.example.com/a/b/already%20encoded.ts"},
      {"dir\\seg.ts", "https://cdn.example.com/a/b/dir/seg.ts"},
      {"  padded.ts\t", "https://cdn.example.com/a/b/padded.ts"},
      {"http://h.example:80/x", "http://h.example/x"},
      {"//%33/x", "https://0.0.0.3/x"},
      // No scheme can begin with a digit: a colon there is part of a path.
      {"00:00:10.ts", "https://cdn.example.com/a/b/00:00:10.ts"},
      {"1080p:seg.ts?x=1:2", "https://cdn.example.com/a/b/1080p:seg.ts?x=1:2"},
      {"x/1:2.ts", "https://cdn.example.com/a/b/x/1:2.ts"},
  };
  for (const auto& c : cases) {
    auto r = base->join(c.reference);
    // A failed assert leaves the whole test, since the next line needs a value; a mere mismatch
    // there lets the later rows run.
    ASSERT_TRUE(r.ok()) << c.reference;
    EXPECT_EQ(r->str(), c.resolved) << c.reference;
  }
  // C3 A9 is the UTF-8 form of one accented letter; each byte is escaped by itself, giving %C3%A9.
  auto non_ascii = base->join("vid\xC3\xA9o.ts");
  ASSERT_TRUE(non_ascii.ok());
  EXPECT_EQ(non_ascii->path(), "/a/b/vid%C3%A9o.ts");
}

TEST(Url, RefusesWhatCannotBeParsed) {
  EXPECT_FALSE(Url::parse("no-scheme/path").ok());
  EXPECT_FALSE(Url::parse("").ok());
  // Ports end at 65535, so 99999 is out of range.
  auto bad_port = Url::parse("http://h.example:99999/");
  ASSERT_FALSE(bad_port.ok());
  EXPECT_EQ(error_message(bad_port.error()), "invalid url: invalid port number");
  auto base = Url::parse("http://h.example/a/index.m3u8");
  ASSERT_TRUE(base.ok());
  // An absolute reference brings its own host, so a good base does not spare it the host check.
  auto bad_host = base->join("http://bad^host/x.ts");
  ASSERT_FALSE(bad_host.ok());
  EXPECT_EQ(bad_host.error().kind(), CoreError::Kind::Url);
}

// Only http and https are downloaded; every other scheme is named, file: and data:
// included (they have no host, and would otherwise read as a parse failure).
TEST(Url, NamesEveryOtherSchemeAsUnsupported) {
  // The scheme is reported in lower case and after leading spaces are dropped. "7ttp" and "+x" do
  // not begin with a letter, so they count as no scheme and give the relative URL error.
  struct Case {
    const char* text;
    const char* message;  // "" : accepted
  } cases[] = {
      {"ftp://files.example/a.iso", "unsupported URL scheme: ftp"},
      {"FTP://files.example/a.iso", "unsupported URL scheme: ftp"},
      {"gopher://h.example/1", "unsupported URL scheme: gopher"},
      {"dict://h.example/d:word", "unsupported URL scheme: dict"},
      {"file:///etc/passwd", "unsupported URL scheme: file"},
      {"  file:/etc/passwd", "unsupported URL scheme: file"},
      {"data:text/plain,hello", "unsupported URL scheme: data"},
      {"javascript:alert(1)", "unsupported URL scheme: javascript"},
      {"http://h.example/a", ""},
      {"HTTPS://h.example/a", ""},
      {"no-scheme/path", "invalid url: relative URL without a base"},
      {"7ttp://h.example/a", "invalid url: relative URL without a base"},
      {"+x://h.example/a", "invalid url: relative URL without a base"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = Url::parse(c.text);
    if (*c.message == '\0') {
      EXPECT_TRUE(r.ok());
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(error_message(r.error()), c.message);
    }
  }
  auto base = Url::parse("https://cdn.example/a/index.m3u8");
  ASSERT_TRUE(base.ok());
  // The scheme rule holds for joins too: an https base does not let a file: reference through.
  auto joined = base->join("file:///etc/passwd");
  ASSERT_FALSE(joined.ok());
  EXPECT_EQ(error_message(joined.error()), "unsupported URL scheme: file");
}

}  // namespace
}  // namespace wendrill_core

TEST(UrlForLog, DropsWhatCanCarryTokens) {
  struct Case {
    const char* in;
    const char* out;
  };
  // User info and fragment vanish, while a query leaves "?" and an ellipsis to show that something
  // was cut. In "/p#x?y" the question mark belongs to the fragment, so no mark remains. The row
  // with a URL inside its query is cut at the first "?", whatever "://" follows.
  const Case cases[] = {
      {"https://cdn.example/f.bin?sig=abc&exp=1", "https://cdn.example/f.bin?\u2026"},
      {"https://user:pw@cdn.example:8443/a/b#frag", "https://cdn.example:8443/a/b"},
      {"http://h.example?token=1", "http://h.example?\u2026"},
      {"http://h.example/p#x?y", "http://h.example/p"},
      {"http://h.example/plain", "http://h.example/plain"},
      {"not a url?q", "not a url?\u2026"},
      {"127.0.0.1/p?next=http://h/x?token=1", "127.0.0.1/p?\u2026"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(wendrill_core::url_for_log(c.in), c.out) << c.in;
}

// The local API's small rules: request bodies, header values, the auto-sort choice and
// the removal query.
#include <gtest/gtest.h>

#include "app/auto_sort_rule.h"
#include "api/request_bodies.h"
#include "api/router.h"
#include "http/header_check.h"

namespace wendrill {
namespace {

// Sorting applies when it is switched on and the request either names no folder, names one that is
// blank after trimming, or names the download folder itself. Trailing slashes and backslashes
// don't count in that comparison, but letter case does, so "downloads" is a different folder.
TEST(ApiRules, AutoSortApplies) {
  AppSettings s;
  // The trailing slash matters: the rows without one match only if the setting is trimmed as well
  // as the request's folder.
  s.download_dir = "/home/u/Downloads/";
  struct Case {
    bool enabled;
    std::optional<std::string> folder;
    bool expected;
  };
  for (const Case& c : std::vector<Case>{
           {false, std::nullopt, false},
           {false, "/home/u/Downloads", false},
           {true, std::nullopt, true},
           {true, "", true},
           {true, " \t\u3000", true},
           {true, "/home/u/Downloads", true},
           {true, "  /home/u/Downloads//  ", true},
           {true, "/home/u/Downloads\\", true},
           {true, "/home/u/downloads", false},
           {true, "/home/u/Other", false},
       }) {
    SCOPED_TRACE(c.folder.value_or("<none>"));
    s.sort_enabled = c.enabled;
    EXPECT_EQ(auto_sort_applies(s, c.folder), c.expected);
  }
}

TEST(ApiRules, HeaderListsAreCheckedAsTheTransportDoes) {
  using wendrill_core::check_request_headers;
  using wendrill_core::HeaderPair;
  EXPECT_TRUE(check_request_headers({{"User-Agent", "Mozilla/5.0 (X11)\tx"}, {"Referer", "http://a/"}}));
  // The line break inside the value would end this header and begin a second one, X-B, so the
  // whole list is refused.
  auto refused = check_request_headers({{"Referer", "http://a/"}, {"X-A", "a\r\nX-B: b"}});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(wendrill_core::CoreError::Kind::Http));
  EXPECT_FALSE(check_request_headers({{"Bad Name", "v"}}));
  // A field the transport writes itself is refused by name, after every field's own check.
  auto owned = check_request_headers({{"Referer", "http://a/"}, {"range", "bytes=0-"}});
  ASSERT_FALSE(owned);
  EXPECT_EQ(wendrill_core::error_message(owned.error()), "header not allowed: range");
  // Range alone would be refused by name, but the broken X-A value after it wins, giving an Http
  // error whatever the order in the list.
  auto both = check_request_headers({{"Range", "bytes=0-"}, {"X-A", "a\nb"}});
  ASSERT_FALSE(both);
  EXPECT_TRUE(both.error().is(wendrill_core::CoreError::Kind::Http));
}

TEST(ApiRules, RequestBodies) {
  auto capture = capture_body_from_json(R"({"url":"u","title":"t","extra":1,"kind":null})");
  ASSERT_TRUE(capture);
  EXPECT_EQ(capture->title, "t");
  EXPECT_FALSE(capture->kind);
  // An array body is read by position, with kind as the seventh element; a one-element array is
  // refused.
  auto as_array = capture_body_from_json(R"(["u","f",null,"r","p","a","hls"])");
  ASSERT_TRUE(as_array);
  EXPECT_EQ(as_array->kind, "hls");
  EXPECT_TRUE(capture_body_from_json(R"(["u"])").error().is_shape());
  EXPECT_TRUE(capture_body_from_json(R"({"title":"t"})").error().is_shape());
  // A repeated key is a shape error rather than the last value winning.
  EXPECT_TRUE(capture_body_from_json(R"({"url":"a","url":"b"})").error().is_shape());
  EXPECT_TRUE(capture_body_from_json(R"({"url":5})").error().is_shape());

  // A missing limit stays an empty optional, which keeps it distinct from an explicit 0.
  EXPECT_FALSE(limit_body_from_json("{}")->bytes_per_sec);
  EXPECT_EQ(limit_body_from_json(R"({"bytes_per_sec":0})")->bytes_per_sec, 0u);
  EXPECT_TRUE(limit_body_from_json(R"({"bytes_per_sec":"5"})").error().is_shape());
  EXPECT_TRUE(auto_delete_body_from_json(R"({"after_secs":-1})").error().is_shape());
  EXPECT_TRUE(refresh_body_from_json(R"({"referer":"http://a/"})").error().is_shape());
  EXPECT_EQ(power_body_from_json(R"({"armed":"sleep","x":1})")->armed, PowerAction::Sleep);
  EXPECT_TRUE(power_body_from_json(R"({"armed":"Sleep"})").error().is_shape());
  EXPECT_TRUE(power_body_from_json("{}").error().is_shape());
}

TEST(ApiRules, DeleteQuery) {
  EXPECT_EQ(parse_delete_query("").value(), false);
  EXPECT_EQ(parse_delete_query("delete_file=true").value(), true);
  EXPECT_EQ(parse_delete_query("x=1&delete_file=false&y").value(), false);
  // Name and value are both percent-decoded before matching: %5F is "_" and %74 is "t", giving
  // delete_file=true.
  EXPECT_EQ(parse_delete_query("delete%5Ffile=%74rue").value(), true);
  // Only the exact lowercase words true and false count. A bare name or a repeated one is an
  // error, even when both values agree.
  for (auto bad : {"delete_file=yes", "delete_file=1", "delete_file=True", "delete_file=", "delete_file",
                   "delete_file=true&delete_file=true"})
    EXPECT_FALSE(parse_delete_query(bad)) << bad;
}

}  // namespace
}  // namespace wendrill

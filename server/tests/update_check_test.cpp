// The update check: reading release documents, and whole checks against a
// loopback releases service.
#include "update/release_check.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "support/http_test_server.h"
#include "support/temp_dir.h"
#include "update/update_channel.h"

namespace {

using namespace wendrill;
using nlohmann::json;

// Builds a release document that is complete except for the assets. Entries of `extra` replace
// fields of the same name, and a null there stays in the document as null instead of removing the
// key.
std::string doc(const json& assets, const json& extra = json::object()) {
  json d = {
      {"tag_name", "v2.0.0"}, {"published_at", "2024-05-01T08:00:00Z"}, {"body", "  Fixes.\n"}, {"assets", assets}};
  for (const auto& [k, v] : extra.items()) d[k] = v;
  return d.dump();
}

// An empty URL leaves the key out altogether, which is how a case gets an asset without a download
// address.
json asset(const std::string& name, const std::string& url, const json& size = 10) {
  json a = {{"name", name}, {"size", size}};
  if (!url.empty()) a["browser_download_url"] = url;
  return a;
}

TEST(ReleaseDocument, ReadsVersionDateNotesAndTheExecutable) {
  // Two names fit the platform whatever their case, and the one with the product word wins
  // although it comes second. The signature is found by the executable's name with .sig added,
  // again ignoring case.
  const auto r = read_release(doc(
      json::array({asset("setup.zip", "u0"), asset("Tools-Linux-X86_64", "u1"),
                   asset("Wendrill-2.0.0-linux-x86_64", "u2", 1536), asset("wendrill-2.0.0-linux-x86_64.SIG", "u3")})));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->version, "2.0.0");
  EXPECT_EQ(r->published, "2024-05-01");
  EXPECT_EQ(r->notes, "Fixes.");
  EXPECT_EQ(r->download_url, "u2");  // the product's own file comes first
  EXPECT_EQ(r->size, 1536u);
  EXPECT_EQ(r->signature_url, "u3");
}

TEST(ReleaseDocument, ChoiceOfExecutableAndItsSize) {
  // Without the product word the document's order decides; only the first is considered.
  auto r =
      read_release(doc(json::array({asset("tools-linux-x86_64", "first"), asset("setup-linux-x86_64", "second")})));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->download_url, "first");
  EXPECT_EQ(r->signature_url, "");
  // The product's file is chosen first and then turns out to have no address. The other executable
  // is not tried in its place, so the whole document is refused.
  r = read_release(doc(json::array({asset("wendrill-linux-x86_64", ""), asset("other-linux-x86_64", "later")})));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "the latest release has no linux-x86_64 executable attached.");
  // No assets, assets that do not fit (one with a number for a name) and a text where the list
  // belongs all end in the same error.
  for (const auto& assets : {json::array(), json::array({asset("wendrill.exe", "x"), json{{"name", 5}}}), json("x")}) {
    const auto none = read_release(doc(assets));
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error(), "the latest release has no linux-x86_64 executable attached.");
  }
  // Only a non-negative integer counts as a size. 12.0 and 1e3 are whole numbers but are stored as
  // floating point, so they give 0 as well. A bad size does not make the release unusable.
  for (const json& size : {json(), json(-12), json(12.5), json(12.0), json("12"), json(1e3)}) {
    json a = asset("wendrill-linux-x86_64", "u", size);
    if (size.is_null()) a.erase("size");
    const auto s = read_release(doc(json::array({a})));
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(s->size, 0u) << size.dump();
  }
}

TEST(ReleaseDocument, VersionTagsAndDates) {
  const json assets = json::array({asset("wendrill-linux-x86_64", "u")});
  // Each leading lower-case v is removed, and that happens before the white space is trimmed: " v
  // 3 " starts with a blank, so it keeps its v and becomes "v 3". A tag that ends up empty, or is
  // not text, counts as missing.
  const struct {
    json tag;
    const char* version;  // empty: the missing-tag error
  } cases[] = {{"v2.0.0", "2.0.0"}, {"vv1.4", "1.4"}, {" v 3 ", "v 3"}, {"V1", "V1"},
               {"v", ""},           {"  ", ""},       {json(), ""},     {json(7), ""}};
  for (const auto& c : cases) {
    json extra = {{"tag_name", c.tag}};
    const auto r = read_release(doc(assets, extra));
    if (*c.version == '\0') {
      ASSERT_FALSE(r.ok()) << c.tag.dump();
      EXPECT_EQ(r.error(), "the latest release is missing a version tag.");
    } else {
      ASSERT_TRUE(r.ok()) << c.tag.dump();
      EXPECT_EQ(r->version, c.version);
    }
  }
  EXPECT_EQ(published_prefix("2024-05-01T08:00:00Z"), "2024-05-01");
  EXPECT_EQ(published_prefix("2024-05-01"), "2024-05-01");
  EXPECT_EQ(published_prefix("short"), "short");
  // The two-byte character fills bytes 10 and 11, so a cut after 10 bytes would split it, and the
  // text is returned whole instead.
  EXPECT_EQ(published_prefix("2024-05-0\xC3\xA9x"), "2024-05-0\xC3\xA9x");  // the 11th byte continues a character
  // Date and notes are optional: values of the wrong type read as empty and the release stays
  // usable.
  const auto no_date = read_release(doc(assets, {{"published_at", nullptr}, {"body", 3}}));
  ASSERT_TRUE(no_date.ok());
  EXPECT_EQ(no_date->published, "");
  EXPECT_EQ(no_date->notes, "");
}

TEST(ReleaseDocument, UnreadableOrOddDocuments) {
  // Covers empty input, input cut short and text after a complete document. Only the start of the
  // message is compared, since the parser's own words follow it.
  for (const char* body : {"", "{", "{} x", "nul"}) {
    const auto r = read_release(body);
    ASSERT_FALSE(r.ok()) << body;
    EXPECT_EQ(r.error().rfind("could not read release info: ", 0), 0u) << r.error();
  }
  // Trailing white space is fine; a document that is not an object has none of the keys.
  for (const char* body : {"[1, 2]  \n", "\"text\"", "{}"}) {
    const auto r = read_release(body);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "the latest release is missing a version tag.") << body;
  }
}

// A whole check thread body against WENDRILL_UPDATE_URL.
std::vector<UpdateMessage> run_check(const std::string& url) {
  // The address is read from the environment during the check, so it has to be set before the call
  // and is removed afterwards for the tests that follow.
  setenv("WENDRILL_UPDATE_URL", url.c_str(), 1);
  UpdateChannel channel = make_update_channel();
  check_for_update(channel.sender);
  unsetenv("WENDRILL_UPDATE_URL");
  // The check runs on this thread and has ended by now, so the list holds every message it sent.
  return channel.receiver.take_all();
}

// Expects exactly two messages, Checking and then Checked, and returns the outcome. If one is
// missing, at() throws, which fails the test instead of reading past the end.
std::variant<ReleaseInfo, std::string> checked(const std::vector<UpdateMessage>& messages) {
  EXPECT_EQ(messages.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<update_message::Checking>(messages.at(0)));
  return std::get<update_message::Checked>(messages.at(1)).result;
}

TEST(UpdateCheck, AgainstALoopbackReleasesService) {
  wendrill_test::HttpTestServer server;
  server.on("/none", wendrill_test::status_handler(404, "{\"message\":\"Not Found\"}"));
  server.on("/down", wendrill_test::status_handler(503));
  server.on("/broken", wendrill_test::status_handler(200, "<html>"));
  server.on("/latest", wendrill_test::status_handler(
                           200, doc(json::array({asset("wendrill-linux-x86_64", server.url("/bin"), 99)}))));
  // Leads to /latest, so the successful case below also proves that redirects are followed.
  server.on("/moved", wendrill_test::redirect_handler(server.url("/latest")));

  EXPECT_EQ(std::get<std::string>(checked(run_check(server.url("/none")))), "No releases have been published yet.");
  EXPECT_EQ(std::get<std::string>(checked(run_check(server.url("/down")))),
            "update server returned HTTP 503 Service Unavailable");
  // The status is 200 here, so the failure comes from reading the body and not from the HTTP code.
  EXPECT_EQ(std::get<std::string>(checked(run_check(server.url("/broken")))).rfind("could not read release info: ", 0),
            0u);
  const auto found = checked(run_check(server.url("/moved")));
  ASSERT_TRUE(std::holds_alternative<ReleaseInfo>(found)) << std::get<std::string>(found);
  const auto& r = std::get<ReleaseInfo>(found);
  EXPECT_EQ(r.version, "2.0.0");
  EXPECT_EQ(r.download_url, server.url("/bin"));
  EXPECT_EQ(r.size, 99u);

  const auto requests = server.requests();
  ASSERT_FALSE(requests.empty());
  // Checks the requests of all the runs above, including the one made after the redirect.
  for (const auto& q : requests) EXPECT_EQ(q.header("User-Agent"), "Wendrill-Updater/1.1.2") << q.target;
}

TEST(UpdateCheck, AddressFromTheEnvironment) {
  unsetenv("WENDRILL_UPDATE_URL");
  EXPECT_EQ(release_url(), "https://api.github.com/repos/Tolvanek/Wendrill-releases/releases/latest");
  // Only the returned text is compared, so nothing is contacted at this address.
  setenv("WENDRILL_UPDATE_URL", "http://127.0.0.1:9/x", 1);
  EXPECT_EQ(release_url(), "http://127.0.0.1:9/x");
  // The byte 0xFF occurs nowhere in valid UTF-8.
  setenv("WENDRILL_UPDATE_URL", "http://127.0.0.1:9/\xFF", 1);  // not UTF-8: the default
  EXPECT_EQ(release_url(), "https://api.github.com/repos/Tolvanek/Wendrill-releases/releases/latest");
  unsetenv("WENDRILL_UPDATE_URL");

  // An empty address is used as it stands, and a closed port fails alike.
  for (const std::string& url :
       {std::string(), "http://127.0.0.1:" + std::to_string(wendrill_test::free_tcp_port()) + "/"}) {
    const auto r = checked(run_check(url));
    ASSERT_TRUE(std::holds_alternative<std::string>(r));
    EXPECT_EQ(std::get<std::string>(r).rfind("network error: ", 0), 0u) << std::get<std::string>(r);
    // Some detail has to follow the prefix, so that the user does not get an empty reason.
    EXPECT_GT(std::get<std::string>(r).size(), std::string("network error: ").size());
  }
}

}  // namespace

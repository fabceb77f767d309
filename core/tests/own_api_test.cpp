// No download reaches the program's own API: links, redirects, a stream's segments, key
// and init section naming it in any spelling fail their job, and nothing of the API's
// answer lands in the download folder. A test server stands in for the API.
#include <gtest/gtest.h>

#include <filesystem>

#include "http/own_api_address.h"
#include "support/engine_harness.h"
#include "support/http_test_server.h"
#include "support/temp_dir.h"

using namespace wendrill_core;
using namespace wendrill_test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

IpAddress ip(const char* text) { return *IpAddress::parse(text); }

TEST(OwnApi, WhichAddressesReachAListener) {
  const auto local = [](const IpAddress& a) { return a == ip("192.0.2.7") || a == ip("2001:db8::7"); };
  struct Case {
    const char* peer;
    std::uint16_t peer_port;
    const char* listener;
    bool reaches;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", 4173, "127.0.0.1", true},
      {"127.0.0.1", 4174, "127.0.0.1", false},
      {"127.0.0.2", 4173, "127.0.0.1", false},
      {"0.0.0.0", 4173, "127.0.0.1", true},
      {"::", 4173, "127.0.0.1", true},
      {"::ffff:127.0.0.1", 4173, "127.0.0.1", true},
      {"::1", 4173, "127.0.0.1", false},
      {"::1", 4173, "::1", true},
      {"127.0.0.1", 4173, "::1", false},
      {"127.0.0.9", 4173, "0.0.0.0", true},
      {"192.0.2.7", 4173, "0.0.0.0", true},
      {"::ffff:192.0.2.7", 4173, "0.0.0.0", true},
      {"192.0.2.8", 4173, "0.0.0.0", false},
      {"2001:db8::7", 4173, "::", true},
      {"::1", 4173, "::", true},
      {"192.0.2.7", 4173, "192.0.2.7", true},
      {"192.0.2.7", 80, "0.0.0.0", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(reaches_listener(ip(c.peer), c.peer_port, ip(c.listener), 4173, local), c.reaches)
        << c.peer << " port " << c.peer_port << " to " << c.listener;
  }
}

// Holds every byte of the download folder, to look for the API's answer in it.
std::string folder_bytes(const fs::path& dir) {
  std::string all;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file()) all += read_file(entry.path());
  }
  return all;
}

constexpr const char* kApiAnswer = "the API's own job list";

struct OwnApiSetup {
  OwnApiSetup() {
    api.on_any(status_handler(200, kApiAnswer, {{"Content-Type", "application/json"}}));
    h.engine().client().options().own_api->set(ip("127.0.0.1"), api.port());
  }
  std::string at(std::string_view host) const {
    return "http://" + std::string(host) + ":" + port() + "/api/downloads";
  }
  std::string port() const { return std::to_string(api.port()); }

  HttpTestServer api;  // stands in for the program's API
  HttpTestServer web;  // the outside server
  EngineHarness h;
};

TEST(OwnApi, RedirectsToTheApiFailTheirJobs) {
  OwnApiSetup s;
  const std::vector<std::string> spellings = {"127.0.0.1", "0", "127.1", "2130706433", "[::ffff:127.0.0.1]"};
  std::vector<Uuid> ids;
  for (std::size_t i = 0; i < spellings.size(); ++i) {
    const std::string path = "/r" + std::to_string(i);
    s.web.on(path, redirect_handler(s.at(spellings[i])));
    ids.push_back(s.h.create(request_for(s.web.url(path), 2, "r" + std::to_string(i) + ".json")).id);
  }
  // The link itself naming the API.
  ids.push_back(s.h.create(request_for(s.at("127.0.0.1"), 2, "direct.json")).id);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    SCOPED_TRACE(i < spellings.size() ? spellings[i] : "the link itself");
    const DownloadJob j = s.h.wait_for(ids[i], finished, 30s, "the job's end");
    EXPECT_EQ(j.status, JobStatus::Failed) << describe(j);
    EXPECT_NE(j.error.value_or("").find("127.0.0.1:" + s.port() + ", the program's own API"), std::string::npos)
        << describe(j);
  }
  EXPECT_EQ(s.api.request_count(), 0u);
  EXPECT_EQ(folder_bytes(s.h.download_dir()).find(kApiAnswer), std::string::npos);
  // The same server on another port is downloaded from.
  HttpTestServer other;
  other.on_any(status_handler(200, "fine", {{"Content-Type", "text/plain"}}));
  s.web.on("/elsewhere", redirect_handler(other.url("/fine.txt")));
  const DownloadJob fine = s.h.create(request_for(s.web.url("/elsewhere"), 1, "fine.txt"));
  EXPECT_EQ(s.h.wait_for(fine.id, finished, 30s, "the job's end").status, JobStatus::Completed);
}

TEST(OwnApi, AStreamNamingTheApiFails) {
  OwnApiSetup s;
  struct Case {
    std::string name;
    std::string playlist;
  };
  auto segment = [&](std::string_view url) { return "#EXTINF:2.0,\n" + std::string(url) + "\n"; };
  const std::string fine = s.web.url("/seg.ts");
  const std::string head = "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:0\n";
  const std::vector<Case> cases = {
      {"segments", head + segment(s.at("127.1")) + segment(s.at("0")) + "#EXT-X-ENDLIST\n"},
      {"key", head + "#EXT-X-KEY:METHOD=AES-128,URI=\"" + s.at("2130706433") +
                  "\",IV=0x00000000000000000000000000000001\n" + segment(fine) + "#EXT-X-ENDLIST\n"},
      {"init section",
       head + "#EXT-X-MAP:URI=\"" + s.at("[::ffff:127.0.0.1]") + "\"\n" + segment(fine) + "#EXT-X-ENDLIST\n"},
  };
  s.web.on("/seg.ts", status_handler(200, std::string(4096, 'G'), {{"Content-Type", "video/mp2t"}}));
  std::vector<Uuid> ids;
  for (const auto& c : cases) {
    const std::string path = "/" + std::to_string(ids.size()) + ".m3u8";
    s.web.on(path, status_handler(200, c.playlist, {{"Content-Type", "application/vnd.apple.mpegurl"}}));
    NewDownload r;
    r.url = s.web.url(path);
    ids.push_back(s.h.create(r).id);
  }
  for (std::size_t i = 0; i < ids.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const DownloadJob j = s.h.wait_for(ids[i], finished, 30s, "the job's end");
    EXPECT_EQ(j.status, JobStatus::Failed) << describe(j);
    EXPECT_NE(j.error.value_or("").find("the program's own API"), std::string::npos) << describe(j);
  }
  EXPECT_EQ(s.api.request_count(), 0u);
  EXPECT_EQ(folder_bytes(s.h.download_dir()).find(kApiAnswer), std::string::npos);
}

}  // namespace

// What the download window sends and what it makes of the answers, against
// a small local server standing in for the main process.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>

#include "app_records/app_settings.h"
#include "dialog/api_client.h"
#include "dialog/link_refresh.h"
#include "dialog/new_download_request.h"
#include "records/download_job.h"
#include "support/http_test_server.h"
#include "support/temp_dir.h"

namespace wendrill {
namespace {

using namespace std::chrono_literals;
using wendrill_test::HttpTestServer;
using wendrill_test::RecordedRequest;
using wendrill_test::Reply;

std::string job_json() {
  wendrill_core::DownloadJob j;
  j.id = *wendrill_core::Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8");
  j.url = "https://x.test/f.iso";
  j.filename = "f.iso";
  j.save_path = "/tmp/f.iso";
  return write_job_json(j);
}

std::string base_of(const HttpTestServer& s) { return "http://127.0.0.1:" + std::to_string(s.port()); }

TEST(NewDownloadBody, SevenKeysInByteOrder) {
  struct Case {
    NewDownloadFields fields;
    const char* body;
  };
  const Case cases[] = {
      {{"  https://x.test/f.iso \t", "", " ", "", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
       R"({"expected_checksum":null,"filename":null,"headers":[],"kind":null,"page_url":null,"save_dir":null,"url":"https://x.test/f.iso"})"},
      {{"https://x.test/a b", " my file.iso ", " /home/u/Downloads ", " sha256:ab ", " https://ref.test/ ", "", "", ""},
       R"({"expected_checksum":"sha256:ab","filename":"my file.iso","headers":[["Referer"," https://ref.test/ "],["User-Agent",""]],"kind":null,"page_url":"","save_dir":"/home/u/Downloads","url":"https://x.test/a b"})"},
      // A kind that is not exactly one of the two words is sent as none.
      {{"https://x.test/v.m3u8", "", "", "", std::nullopt, std::nullopt, "HLS", std::nullopt},
       R"({"expected_checksum":null,"filename":null,"headers":[],"kind":null,"page_url":null,"save_dir":null,"url":"https://x.test/v.m3u8"})"},
      {{"https://x.test/f.bin", "", "", "", std::nullopt, std::nullopt, "file", std::nullopt},
       R"({"expected_checksum":null,"filename":null,"headers":[],"kind":"file","page_url":null,"save_dir":null,"url":"https://x.test/f.bin"})"},
      {{"https://x.test/v.m3u8", "\u00e9t\u00e9\u3000", "", "", std::nullopt, "https://page.test/", "hls",
        "Mozilla/5.0 \"quoted\""},
       R"({"expected_checksum":null,"filename":"été","headers":[["User-Agent","Mozilla/5.0 \"quoted\""]],"kind":"hls","page_url":"https://page.test/","save_dir":null,"url":"https://x.test/v.m3u8"})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(new_download_body(submit_request(c.fields, "http://127.0.0.1:1")), c.body);
  }
}

TEST(NewDownloadLink, TheCapturedPasswordGoesBackOnlyIntoTheCapturedLink) {
  struct Case {
    std::string typed;
    std::string sent;
  };
  for (const Case& c : std::vector<Case>{
           {" http://ann@h.test/f.bin ", "http://ann:s%40cret@h.test/f.bin"},  // as captured
           {"http://ann@h.test/other.bin", "http://ann@h.test/other.bin"},     // changed: no password
           {"http://h.test/f.bin", "http://h.test/f.bin"},
       }) {
    NewDownloadFields f;
    f.url_text = c.typed;
    f.captured_link = "http://ann@h.test/f.bin";
    f.link_password = "s%40cret";
    EXPECT_EQ(form_link(f), c.sent) << c.typed;
    EXPECT_EQ(submit_request(f, "http://127.0.0.1:1").url, c.sent) << c.typed;
  }
}

class FakeMain : public ::testing::Test {
 protected:
  void SetUp() override {
    settings_.download_dir = "/old/place";
    settings_.default_chunks = 12;
    settings_.schedule.push_back({"night", {0, 1}, "22:00", "06:00", 100, false});
    server_.on("/api/settings", [this](const RecordedRequest& r) {
      if (r.method == "GET")
        return Reply{settings_status_, {}, {}, settings_body_ ? *settings_body_ : settings_to_json(settings_)};
      return Reply{put_status_, {}, {}, "{}"};
    });
    server_.on("/api/downloads", [this](const RecordedRequest&) { return job_reply_; });
  }
  SubmitRequest request(bool keep_default, std::string save_dir) {
    NewDownloadFields f;
    f.url_text = "https://x.test/f.iso";
    f.save_dir_text = std::move(save_dir);
    f.keep_default = keep_default;
    return submit_request(f, base_of(server_));
  }
  std::vector<std::string> methods_and_paths() const {
    std::vector<std::string> out;
    for (const auto& r : server_.requests()) out.push_back(r.method + " " + r.path);
    return out;
  }

  HttpTestServer server_;
  AppSettings settings_ = default_settings();
  std::optional<std::string> settings_body_;
  int settings_status_ = 200;
  int put_status_ = 200;
  Reply job_reply_{200, {}, {}, job_json()};
  ApiClient client_{2s};
};

TEST_F(FakeMain, KeepAsDefaultChangesOnlyTheFolderAndTheQuestionInTheFreshSettings) {
  const auto created = submit_new_download(request(true, "  /new/place "), client_);
  ASSERT_TRUE(created) << created.error();
  EXPECT_EQ(created->filename, "f.iso");
  ASSERT_EQ(methods_and_paths(),
            (std::vector<std::string>{"GET /api/settings", "PUT /api/settings", "POST /api/downloads"}));
  AppSettings expected = settings_;
  expected.download_dir = "/new/place";
  expected.prompt_save_location = false;
  const auto sent = server_.requests();
  EXPECT_EQ(sent[1].body, settings_to_json(expected));
  EXPECT_EQ(sent[1].header("Content-Type"), "application/json");
  EXPECT_EQ(sent[2].header("Content-Type"), "application/json");
  EXPECT_NE(sent[2].body.find(R"("save_dir":"/new/place")"), std::string::npos);
}

// "~/" in the download window's "Save to" is the home folder, for the job and the default.
TEST_F(FakeMain, ATildeFolderIsSentAsTheHomeFolder) {
  const char* before = std::getenv("HOME");
  const std::optional<std::string> saved = before ? std::optional<std::string>(before) : std::nullopt;
  setenv("HOME", "/home/tester", 1);
  const SubmitRequest r = request(true, " ~/iso ");
  if (saved) {
    setenv("HOME", saved->c_str(), 1);
  } else {
    unsetenv("HOME");
  }
  EXPECT_EQ(r.save_dir, "/home/tester/iso");
  ASSERT_TRUE(submit_new_download(r, client_));
  const auto sent = server_.requests();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_NE(sent[1].body.find(R"("download_dir":"/home/tester/iso")"), std::string::npos) << sent[1].body;
  EXPECT_NE(sent[2].body.find(R"("save_dir":"/home/tester/iso")"), std::string::npos) << sent[2].body;
}

TEST_F(FakeMain, KeepAsDefaultWithoutAFolderAsksNothing) {
  ASSERT_TRUE(submit_new_download(request(true, "  "), client_));
  EXPECT_EQ(methods_and_paths(), (std::vector<std::string>{"POST /api/downloads"}));
  server_.clear_requests();
  ASSERT_TRUE(submit_new_download(request(false, "/x"), client_));
  EXPECT_EQ(methods_and_paths(), (std::vector<std::string>{"POST /api/downloads"}));
}

TEST_F(FakeMain, FailureTexts) {
  // A refused settings PUT does not stop the download.
  put_status_ = 400;
  EXPECT_TRUE(submit_new_download(request(true, "/x"), client_));

  // Unreadable settings: the decoding text, and no job request.
  server_.clear_requests();
  settings_body_ = R"({"download_dir":"/x"})";
  auto r = submit_new_download(request(true, "/x"), client_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "error decoding response body: missing field `default_chunks` at line 1 column 21");
  EXPECT_EQ(methods_and_paths(), (std::vector<std::string>{"GET /api/settings"}));
  settings_body_.reset();

  // A refused job request shows its body as it came, bytes that are not UTF-8 replaced.
  job_reply_ = Reply{400, {}, {}, "{\"error\":\"invalid url: nope\"}"};
  r = submit_new_download(request(false, ""), client_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "{\"error\":\"invalid url: nope\"}");
  job_reply_ = Reply{409, {}, {}, "bad \xff byte"};
  r = submit_new_download(request(false, ""), client_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "bad \xef\xbf\xbd byte");

  // Created, but not a job this window can follow.
  job_reply_ = Reply{201, {}, {}, "{}"};
  r = submit_new_download(request(false, ""), client_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text.rfind("error decoding response body: missing field `id`", 0), 0u) << r.error();
}

TEST(NewDownloadSubmit, NoMainProcessGivesTheClientsTextAndNoJobRequest) {
  std::string closed;
  {
    HttpTestServer gone;
    closed = base_of(gone);
  }
  NewDownloadFields f;
  f.url_text = "https://x.test/f.iso";
  f.save_dir_text = "/x";
  f.keep_default = true;
  const auto r = submit_new_download(submit_request(f, closed), ApiClient(2s));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text.find("onnect"), std::string::npos) << r.error();
  // A base that does not form a URL fails the same way, without a crash.
  f.keep_default = false;
  EXPECT_FALSE(submit_new_download(submit_request(f, "http://[bad"), ApiClient(2s)));
}

TEST(ApiClientLimit, ARequestThatGetsNoAnswerEndsAtTheLimit) {
  HttpTestServer silent;
  silent.on_any([](const RecordedRequest&) {
    Reply r;
    r.delay = 60s;
    return r;
  });
  const auto started = std::chrono::steady_clock::now();
  const ApiCallResult r = ApiClient(300ms).get(silent.url("/api/downloads/x"));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("timed out"), std::string::npos) << r.error();
  // Far from both the limit and the answer, so a busy machine cannot blur the two.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

TEST(LinkRefresh, PostsTheTrimmedLinkAloneAndKeepsTheOutcome) {
  HttpTestServer server;
  int status = 400;
  server.on_any([&](const RecordedRequest&) {
    return Reply{status, {}, {}, "{\"error\":\"the new link points to a different file (its size is different)\"}"};
  });
  auto slot = std::make_shared<TextSlot>();
  const auto id = *wendrill_core::Uuid::parse("67E55044-10B1-426F-9247-BB680E5FE0C8");
  submit_new_link(refresh_request(base_of(server), id, " \thttps://fresh.test/f.iso\n", ApiClient(2s), slot));
  auto sent = server.requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].path, "/api/downloads/67e55044-10b1-426f-9247-bb680e5fe0c8/refresh");
  EXPECT_EQ(sent[0].body, R"({"url":"https://fresh.test/f.iso"})");
  EXPECT_EQ(slot->get(), "{\"error\":\"the new link points to a different file (its size is different)\"}");
  status = 200;
  submit_new_link(refresh_request(base_of(server), id, "", ApiClient(2s), slot));
  EXPECT_EQ(server.requests().back().body, R"({"url":""})");
  EXPECT_FALSE(slot->get()) << "an accepted link clears the earlier error";
}

}  // namespace
}  // namespace wendrill

// The real program against a server that answers otherwise later: after a restart (the
// program killed with SIGKILL), after the file changed on the server, after a fresh link.
// Whatever the later answers leave out (Accept-Ranges, Content-Length, ranges at all),
// the finished file is the server's file byte for byte, never ranges of it written at
// other offsets nor the bytes of two files joined. And a job whose resume mark is gone
// (deleted, or a file of the user at its place) still knows the file its bytes came from.
#include <signal.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <optional>
#include <set>

#include "store/store.h"
#include "support/byte_pattern.h"
#include "support/eventually.h"
#include "support/http_test_server.h"
#include "support/temp_dir.h"
#include "support/wendrill_process.h"
#include "support/xvfb.h"

namespace wendrill {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace wendrill_test;
using nlohmann::json;

constexpr std::uint64_t kSize = 2 << 20;
constexpr std::uint64_t kCut = 200000;  // the first answers break off after this many bytes
const std::string kDate1 = "Mon, 07 Dec 2026 10:00:00 GMT";
const std::string kDate2 = "Tue, 15 Dec 2026 10:00:00 GMT";

bool is_transfer(const RecordedRequest& r) {
  const auto range = r.header("Range");
  return r.method == "GET" && range != "bytes=0-0";
}

// The file at "/f.bin": first in ranges, slowly, each ranged answer breaking off after
// kCut bytes; once `later` is set, as `second` says; once `refused` is set, its ranged
// requests are refused (the link expired). "/fresh.bin" is a fresh link to `second`.
struct Site {
  PatternOptions first, second;
  std::atomic<bool> later{false};
  std::atomic<bool> refused{false};
  HttpTestServer server;  // last: it stops before the rest goes

  Site(PatternOptions first_file, PatternOptions second_file)
      : first(std::move(first_file)), second(std::move(second_file)) {
    server.on("/f.bin", [this](const RecordedRequest& r) {
      if (refused && is_transfer(r)) return Reply{.status = 403};
      if (later) return pattern_reply(second, r);
      Reply reply = pattern_reply(first, r);
      if (is_transfer(r) && reply.status == 206) reply.drop_after = kCut;
      return reply;
    });
    server.on("/fresh.bin", [this](const RecordedRequest& r) { return pattern_reply(second, r); });
  }
};

HeaderPairs validators(bool replaced) {
  return replaced ? HeaderPairs{{"ETag", "\"two\""}, {"Last-Modified", kDate2}}
                  : HeaderPairs{{"ETag", "\"one\""}, {"Last-Modified", kDate1}};
}

PatternOptions first_file(bool with_validators) {
  return PatternOptions{
      .size = kSize, .extra_headers = with_validators ? validators(false) : HeaderPairs{}, .throttle_bps = 256 << 10};
}

// The program (again) with its data below `home`, its API answering.
void start(std::optional<WendrillProcess>& p, const fs::path& home, const std::string& display) {
  p.emplace(WendrillOptions{.home = home, .display = display});
  EXPECT_TRUE(p->serving()) << p->out() << p->err();
}

bool has_bytes(const json& j, std::uint64_t n) { return j["downloaded_bytes"].get<std::uint64_t>() >= n; }

// Where the file first differs from `expected`; none when it is exactly that.
std::optional<std::size_t> first_difference(const fs::path& path, const std::string& expected) {
  const std::string got = read_file(path);
  const std::size_t n = std::min(got.size(), expected.size());
  for (std::size_t i = 0; i < n; ++i)
    if (got[i] != expected[i]) return i;
  if (got.size() != expected.size()) return n;
  return std::nullopt;
}

void expect_file(const json& done, bool replaced) {
  ASSERT_EQ(done["status"], "completed") << done.dump();
  const std::string expected = replaced ? inverted_pattern_bytes(0, kSize) : pattern_bytes(0, kSize);
  const auto diff = first_difference(done["save_path"].get<std::string>(), expected);
  EXPECT_FALSE(diff.has_value()) << (replaced ? "not the new file" : "not the file") << " from byte " << *diff;
}

// ---- what later answers leave out ----------------------------------------------------------

enum class When { Restart, Change, Refresh };
enum class Fault { NoAcceptRanges, NoContentLength, WholeBodies };

struct AnswerCase {
  const char* name;
  When when;
  Fault fault;
  bool replaced = false;  // another file of the same size from then on
  std::uint32_t chunks = 4;
  bool validators = true;
};

PatternOptions second_file(const AnswerCase& c) {
  return PatternOptions{.size = kSize,
                        .ranges = c.fault != Fault::WholeBodies,
                        .accept_ranges_header = c.fault != Fault::NoAcceptRanges,
                        .content_length = c.fault != Fault::NoContentLength,
                        .extra_headers = c.validators ? validators(c.replaced) : HeaderPairs{},
                        .inverted = c.replaced};
}

class ResumeAnswers : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(ResumeAnswers, TheFileEndsAsTheServerHasIt) {
  const AnswerCase& c = GetParam();
  Xvfb x;
  if (!x.ok()) GTEST_SKIP() << "no Xvfb: " << x.error();
  TempDir home;
  Site site(first_file(c.validators), second_file(c));
  std::optional<WendrillProcess> p;
  start(p, home.path(), x.display());
  const std::string id = p->add(site.server.url("/f.bin"), {{"chunks", c.chunks}});
  ASSERT_FALSE(id.empty());
  const json started = p->wait_for_job(
      id, [](const json& j) { return has_bytes(j, 2 * kCut); }, 30s);
  ASSERT_TRUE(has_bytes(started, 2 * kCut)) << started.dump();
  ASSERT_LT(started["downloaded_bytes"].get<std::uint64_t>(), kSize) << "ended before the server changed";

  switch (c.when) {
    case When::Restart: {
      EXPECT_TRUE(p->kill());
      site.later = true;
      start(p, home.path(), x.display());
      const auto resumed = p->request("POST", "/api/downloads/" + id + "/resume");
      ASSERT_EQ(resumed.status, 200) << resumed.body;
      break;
    }
    case When::Change: site.later = true; break;
    case When::Refresh: {
      site.refused = true;
      const json held = p->wait_for_job(
          id, [](const json& j) { return j["link_expired"] == true; }, 30s);
      ASSERT_EQ(held["link_expired"], true) << held.dump();
      const auto fresh =
          p->request("POST", "/api/downloads/" + id + "/refresh", json{{"url", site.server.url("/fresh.bin")}}.dump());
      ASSERT_EQ(fresh.status, 200) << fresh.body;
      break;
    }
  }
  expect_file(p->wait_for_end(id, 120s), c.replaced);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ResumeAnswers,
    ::testing::Values(AnswerCase{"RestartNoAcceptRanges", When::Restart, Fault::NoAcceptRanges},
                      AnswerCase{"RestartNoContentLength", When::Restart, Fault::NoContentLength},
                      AnswerCase{"RestartWholeBodies", When::Restart, Fault::WholeBodies},
                      AnswerCase{"RestartNoAcceptRangesReplaced", When::Restart, Fault::NoAcceptRanges, true},
                      AnswerCase{"RestartNoContentLengthReplaced", When::Restart, Fault::NoContentLength, true},
                      // One range, no validators: the whole new body replaces the prefix held.
                      AnswerCase{"RestartWholeBodiesOneRangeReplaced", When::Restart, Fault::WholeBodies, true, 1,
                                 false},
                      AnswerCase{"ChangeNoAcceptRanges", When::Change, Fault::NoAcceptRanges, true},
                      AnswerCase{"ChangeNoContentLength", When::Change, Fault::NoContentLength, true},
                      AnswerCase{"ChangeWholeBodies", When::Change, Fault::WholeBodies, true},
                      AnswerCase{"RefreshNoAcceptRanges", When::Refresh, Fault::NoAcceptRanges},
                      AnswerCase{"RefreshNoContentLength", When::Refresh, Fault::NoContentLength},
                      AnswerCase{"RefreshWholeBodies", When::Refresh, Fault::WholeBodies}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- a job without its mark ------------------------------------------------------------------

struct MarkCase {
  const char* name;
  bool user_file;  // a file of the user takes the mark's place
  bool replaced;   // the server has another file of the same size after the restart
};

class ResumeWithoutMark : public ::testing::TestWithParam<MarkCase> {};

// Killed mid-way; the mark beside the file goes (and a file of the user may take its
// place); the server may have another file by the restart. The job's stored record still
// names the file its bytes came from: another file starts again, the same one goes on
// from the bytes held, and the user's file stays as it was.
TEST_P(ResumeWithoutMark, TheStoredRecordKnowsTheFile) {
  const MarkCase& c = GetParam();
  Xvfb x;
  if (!x.ok()) GTEST_SKIP() << "no Xvfb: " << x.error();
  TempDir home;
  PatternOptions second{.size = kSize, .extra_headers = validators(c.replaced), .inverted = c.replaced};
  Site site(first_file(true), second);
  std::optional<WendrillProcess> p;
  start(p, home.path(), x.display());
  const std::string id = p->add(site.server.url("/f.bin"), {{"chunks", 4}});
  ASSERT_FALSE(id.empty());
  const json started = p->wait_for_job(
      id, [](const json& j) { return has_bytes(j, 2 * kCut); }, 30s);
  ASSERT_TRUE(has_bytes(started, 2 * kCut)) << started.dump();
  EXPECT_TRUE(p->kill());

  // What the killed program left in its store: the ranges so far, and the file they are of.
  std::optional<wendrill_core::DownloadJob> stored;
  {
    auto store = open_store(home / "data" / "wendrill.db");
    ASSERT_TRUE(store.ok());
    auto jobs = load_jobs(*store);
    ASSERT_TRUE(jobs.ok() && jobs->size() == 1u);
    stored = jobs->front();
  }
  ASSERT_TRUE(stored->served);
  EXPECT_EQ(stored->served->validators, (wendrill_core::FileValidators{"\"one\"", kDate1}));
  EXPECT_EQ(stored->served->total, kSize);
  std::set<std::uint64_t> resume_points;
  for (const auto& r : stored->chunks) {
    if (r.written < r.end - r.start + 1) resume_points.insert(r.start + r.written);
  }

  const fs::path mark = started["save_path"].get<std::string>() + ".wendrill";
  ASSERT_TRUE(fs::exists(mark));
  fs::remove(mark);
  const std::string mine = "my own notes\n";
  if (c.user_file) {
    ASSERT_TRUE(write_file(mark, mine));
  }
  site.later = true;
  const std::size_t before_restart = site.server.request_count();
  start(p, home.path(), x.display());
  ASSERT_EQ(p->request("POST", "/api/downloads/" + id + "/resume").status, 200);
  expect_file(p->wait_for_end(id, 120s), c.replaced);
  if (c.user_file) {
    EXPECT_EQ(read_file(mark), mine) << "the user's file was touched";
  }

  const auto requests = site.server.requests();
  std::size_t transfers = 0;
  for (std::size_t i = before_restart; i < requests.size(); ++i) {
    const auto& r = requests[i];
    if (!is_transfer(r) || c.replaced) continue;
    ++transfers;
    EXPECT_EQ(r.header("If-Range"), "\"one\"") << "asked by another file's validators";
    const std::string range = r.header("Range").value_or("bytes=0-");
    EXPECT_TRUE(resume_points.contains(std::stoull(range.substr(6)))) << "not where the stored bytes end: " << range;
  }
  if (!c.replaced) {
    EXPECT_GT(transfers, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ResumeWithoutMark,
                         ::testing::Values(MarkCase{"MarkDeletedFileReplaced", false, true},
                                           MarkCase{"UserFileAtTheMarkFileReplaced", true, true},
                                           MarkCase{"MarkDeletedSameFile", false, false},
                                           MarkCase{"UserFileAtTheMarkSameFile", true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace wendrill

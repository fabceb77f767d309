// The download window's stream side against the real program: its frames reach the job
// slot as the download moves, a pause asks for the whole record, and the stream is down
// once the program is gone.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <thread>

#include "dialog/api_client.h"
#include "dialog/job_stream.h"
#include "platform/window_token.h"
#include "support/eventually.h"
#include "support/http_test_server.h"
#include "support/nginx_fixture.h"
#include "support/temp_dir.h"
#include "support/wendrill_process.h"
#include "support/window_test.h"

namespace wendrill {
namespace {

using namespace std::chrono_literals;
using wendrill_test::eventually;

using DownloadWindowStream = wendrill_test::WindowTest;

TEST_F(DownloadWindowStream, FramesOfTheJobReachTheSlotAndAPauseAsksForTheRecord) {
  WENDRILL_REQUIRE_NGINX();
  wendrill_test::TempDir dir("wendrill-follow");
  std::filesystem::create_directories(dir.path() / "www");
  ASSERT_TRUE(wendrill_test::write_file(dir.path() / "www" / "big.bin", std::string(4 << 20, 'w')));
  auto nginx = wendrill_test::start_nginx({.root = dir.path() / "www", .limit_rate_bps = 64 * 1024});
  ASSERT_TRUE(nginx);
  wendrill_test::WendrillProcess proc({.home = dir.path(), .display = xvfb_.display()});
  ASSERT_TRUE(proc.started());
  ASSERT_TRUE(proc.serving(90s)) << proc.err();
  const auto created = proc.request("POST", "/api/downloads",
                                    nlohmann::json{{"url", nginx->url("/slow/big.bin")}, {"chunks", 1}}.dump());
  ASSERT_EQ(created.status, 200) << created.body;
  const auto id = *wendrill_core::Uuid::parse(nlohmann::json::parse(created.body)["id"].get<std::string>());

  const std::string api_base = "http://127.0.0.1:" + std::to_string(proc.port());
  const auto address = stream_address(api_base);
  ASSERT_TRUE(address);
  JobSlot slot;
  FollowSignal signal;
  std::atomic<int> repaints{0};
  std::thread stream(
      [&] { follow_stream_once(*address, api_base.substr(7), "", id, slot, signal, [&] { ++repaints; }); });
  ASSERT_TRUE(eventually([&] { return signal.stream_up(); }, 10s));
  EXPECT_TRUE(signal.wait(10s, 10s)) << "the record is read once the stream is open";
  unsigned failures = 0;
  const std::uint64_t sent = slot.frames_seen();
  slot.apply(read_poll_result(ApiClient().get(job_url(api_base, id)), failures), sent);

  // The download moves in the slot from frames alone.
  ASSERT_TRUE(eventually(
      [&] {
        const PolledJob seen = slot.copy();
        return seen.job && seen.job->status == wendrill_core::JobStatus::Downloading && seen.job->downloaded_bytes > 0;
      },
      30s));
  const std::uint64_t frames = slot.frames_seen();
  const std::uint64_t bytes = slot.copy().job->downloaded_bytes;
  ASSERT_TRUE(
      eventually([&] { return slot.frames_seen() >= frames + 4 && slot.copy().job->downloaded_bytes > bytes; }, 30s));
  EXPECT_GT(repaints.load(), 0);
  EXPECT_EQ(slot.copy().job->url, nginx->url("/slow/big.bin")) << "the record's own fields stay";

  // A pause shows from its frame, and asks for the whole record.
  (void)signal.wait(1ms, 1ms);
  ASSERT_EQ(proc.request("POST", "/api/downloads/" + id.to_string() + "/pause").status, 200);
  ASSERT_TRUE(eventually([&] { return slot.copy().job->status == wendrill_core::JobStatus::Paused; }, 10s));
  // Asked by the stream thread, maybe just after the slot showed the pause.
  EXPECT_TRUE(signal.wait(10s, 10s));

  // The program goes: the stream ends and says it is down.
  proc.signal(SIGKILL);
  stream.join();
  EXPECT_FALSE(signal.stream_up());
}

// The window's stream shows the token its main process handed it in its handshake, which
// makes it a window's for the API; without a token it shows none.
TEST(DownloadWindowStreamToken, TheHandshakeCarriesTheWindowsToken) {
  wendrill_test::HttpTestServer api;
  api.on("/api/ws", wendrill_test::status_handler(404));
  const std::string base = api.url("");
  const auto address = stream_address(base);
  ASSERT_TRUE(address);
  const auto id = wendrill_core::Uuid::new_v4();
  for (const std::string token : {"4f2a", ""}) {
    JobSlot slot;
    FollowSignal signal;
    api.clear_requests();
    follow_stream_once(*address, base.substr(7), token, id, slot, signal, {});
    EXPECT_FALSE(signal.stream_up());
    const auto requests = api.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header(kWindowTokenHeader), token.empty() ? std::nullopt : std::optional<std::string>(token));
  }
}

}  // namespace
}  // namespace wendrill

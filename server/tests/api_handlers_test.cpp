// The local API's handlers end to end: the real engine, store and router on a free port,
// real clients (raw sockets, curl, Python's websockets) and nginx as the download source.
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "api/api_server.h"
#include "api/handlers.h"
#include "base/log.h"
#include "engine/resume_mark.h"
#include "job/job_ops.h"
#include "platform/open_file_limit.h"
#include "platform/window_token.h"
#include "records/download_job.h"
#include "support/byte_pattern.h"
#include "support/engine_harness.h"
#include "support/eventually.h"
#include "support/http_test_server.h"
#include "support/log_capture.h"
#include "support/nginx_fixture.h"
#include "support/process_run.h"
#include "support/raw_http.h"
#include "support/tcp_sockets.h"
#include "support/temp_dir.h"
#include "support/saved_row.h"
#include "support/silent_server.h"

namespace wendrill {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using wendrill_core::DownloadJob;
using wendrill_core::JobStatus;
using wendrill_test::eventually;
using wendrill_test::raw_request;
using wendrill_test::RawResponse;

// What the handlers did to the world outside the process.
struct Effects {
  std::mutex mutex;
  std::vector<std::vector<std::string>> launched;
  std::vector<std::optional<std::string>> window_passwords;  // one per capture window
  std::vector<std::function<void()>> on_window_failure;      // one per watched window
  bool child_starts = true;
  int shown = 0;
  int applied = 0;
};

bool no_open_server_sides(std::uint16_t port, std::chrono::milliseconds wait);

class ApiHost {
 public:
  // Four download slots; `stall` is the engine's stall time.
  explicit ApiHost(AppSettings settings = {}, std::chrono::milliseconds stall = 20s) : harness_(4, 4, stall) {
    settings.download_dir = (harness_.dir() / "downloads").string();
    auto store = open_store(harness_.dir() / "data" / "wendrill.db");
    if (!store) throw std::runtime_error(store.error().message);
    AppState app{harness_.engine(),
                 *store,
                 std::make_shared<SettingsCell>(settings),
                 std::make_shared<PendingCaptures>(),
                 std::make_shared<CaptureTimes>(),
                 std::make_shared<SharedPowerState>()};
    state_.emplace(std::move(app), ApiEffects{});
    auto fx = effects_;
    state_->effects.launch_self = [fx](const std::vector<std::string>& args) {
      std::lock_guard l(fx->mutex);
      fx->launched.push_back(args);
      return fx->child_starts;
    };
    state_->effects.launch_capture_window = [fx](const std::vector<std::string>& args,
                                                 const std::optional<std::string>& password,
                                                 std::function<void()> on_failure) {
      std::lock_guard l(fx->mutex);
      fx->launched.push_back(args);
      fx->window_passwords.push_back(password);
      if (fx->child_starts) fx->on_window_failure.push_back(std::move(on_failure));
      return fx->child_starts;
    };
    state_->effects.show_main_window = [fx] {
      std::lock_guard l(fx->mutex);
      ++fx->shown;
    };
    state_->effects.apply_settings = [fx](const AppSettings&, const wendrill_core::Engine&) {
      std::lock_guard l(fx->mutex);
      ++fx->applied;
    };
    state_->effects.list_adapters = [] {
      return std::vector<wendrill_core::NetAdapter>{{"eth0", *wendrill_core::IpAddress::parse("10.0.0.2"), false},
                                                    {"wlan0", *wendrill_core::IpAddress::parse("192.168.1.5"), true}};
    };
    auto acceptor = bind_listener(harness_.runtime().executor(), *parse_socket_address("127.0.0.1:0"));
    port_ = acceptor->local_endpoint().port();
    asio::co_spawn(harness_.runtime().io(), serve_api(*state_, std::move(*acceptor)), asio::detached);
  }

  ~ApiHost() {
    // The test's clients are gone by now; their connections end on the server's side
    // before the runtime stops, so none is left suspended for the leak checker.
    (void)no_open_server_sides(port_, 5s);
    // The kept callbacks hold the state, whose effects hold them: break the ring.
    std::lock_guard l(effects_->mutex);
    effects_->on_window_failure.clear();
  }

  std::uint16_t port() const { return port_; }
  ApiState& state() { return *state_; }
  wendrill_test::EngineHarness& harness() { return harness_; }
  std::shared_ptr<Effects> effects() { return effects_; }
  std::vector<PendingCapture> pending() {
    std::lock_guard lock(state_->app.pending_captures->mutex);
    return {state_->app.pending_captures->queue.begin(), state_->app.pending_captures->queue.end()};
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

  RawResponse call(std::string_view method, std::string_view target, std::optional<std::string> json = {}) {
    std::string r = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (json)
      r += "Content-Type: application/json\r\nContent-Length: " + std::to_string(json->size()) + "\r\n";
    else if (method == "POST" || method == "PUT")
      r += "Content-Length: 0\r\n";
    r += "\r\n";
    if (json) r += *json;
    return raw_request(port_, r);
  }

 private:
  wendrill_test::EngineHarness harness_;
  std::optional<ApiState> state_;
  std::shared_ptr<Effects> effects_ = std::make_shared<Effects>();
  std::uint16_t port_ = 0;
};

nlohmann::json parse(const RawResponse& r) {
  auto j = nlohmann::json::parse(r.body, nullptr, false);
  EXPECT_FALSE(j.is_discarded()) << r.body;
  return j;
}

// A job as it would come back from the store, for seeding.
DownloadJob seeded_job(const std::filesystem::path& dir, std::string name, std::int64_t created, JobStatus status) {
  DownloadJob j;
  j.id = wendrill_core::Uuid::new_v4();
  j.url = "http://127.0.0.1:9/" + name;
  j.filename = name;
  j.save_path = (dir / name).string();
  j.status = status;
  j.created_at = created;
  j.updated_at = created;
  return j;
}

DownloadJob wait_status(ApiHost& host, const std::string& id, const std::string& status,
                        std::chrono::milliseconds timeout = 20s) {
  nlohmann::json last;
  std::optional<DownloadJob> reached;
  const bool came = eventually(
      [&] {
        RawResponse r = host.call("GET", "/api/downloads/" + id);
        last = nlohmann::json::parse(r.body, nullptr, false);
        if (last.is_discarded() || last.value("status", "") != status) return false;
        auto job = wendrill_core::job_from_json(r.body);
        reached = job ? *job : DownloadJob{};
        return true;
      },
      timeout);
  if (came) return *reached;
  ADD_FAILURE() << "job " << id << " never became " << status << "; last " << last.dump();
  return {};
}

TEST(ApiDownloads, AddListControlAndRemoveAgainstNginx) {
  WENDRILL_REQUIRE_NGINX();
  wendrill_test::TempDir www;
  const std::string data = wendrill_test::pattern_bytes(0, 3 * 1024 * 1024 + 17);
  ASSERT_TRUE(wendrill_test::write_file(www / "a.bin", data));
  ASSERT_TRUE(wendrill_test::write_file(www / "b.bin", data.substr(0, 1000)));
  auto nginx = wendrill_test::start_nginx({.root = www.path(), .limit_rate_bps = 128 * 1024});
  ASSERT_TRUE(nginx);
  ApiHost host;

  // Added, completed, file intact.
  RawResponse added = host.call("POST", "/api/downloads", nlohmann::json{{"url", nginx->url("/a.bin")}}.dump());
  ASSERT_EQ(added.status, 200) << added.body;
  auto job = wendrill_core::job_from_json(added.body);
  ASSERT_TRUE(job);
  EXPECT_EQ(added.body, wendrill_core::write_job_json(*job));  // declaration order, compact
  const std::string id = job->id.to_string();
  DownloadJob done = wait_status(host, id, "completed");
  EXPECT_EQ(wendrill_test::sha256_file_hex(done.save_path), wendrill_test::sha256_hex(data));
  EXPECT_EQ(std::filesystem::path(done.save_path).parent_path(), host.harness().dir() / "downloads");

  // Upper-case id, list, stats.
  std::string upper = id;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(host.call("GET", "/api/downloads/" + upper).status, 200);
  auto list = parse(host.call("GET", "/api/downloads"));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["id"], id);
  EXPECT_EQ(host.call("GET", "/api/stats").body,
            "{\"total\":1,\"downloading\":0,\"queued\":0,\"paused\":0,\"completed\":1,\"failed\":0,\"speed_bps\":0,"
            "\"downloaded_bytes\":" +
                std::to_string(data.size()) + "}");

  // Limit and auto-delete bodies.
  struct BodyCase {
    std::string path, body;
    int status;
    std::string key;
    nlohmann::json value;
  };
  for (const BodyCase& c : std::vector<BodyCase>{
           {"limit", "{\"bytes_per_sec\":2048}", 200, "speed_limit_bps", 2048},
           {"limit", "{}", 200, "speed_limit_bps", nullptr},
           {"limit", "{\"bytes_per_sec\":0}", 200, "speed_limit_bps", 0},
           {"limit", "{\"bytes_per_sec\":null}", 200, "speed_limit_bps", nullptr},
           {"limit", "{\"bytes_per_sec\":\"5\"}", 422, "", nullptr},
           {"limit", "{\"bytes_per_sec\":-1}", 422, "", nullptr},
           {"auto-delete", "{\"after_secs\":0}", 200, "auto_delete_after_secs", 0},
           {"auto-delete", "{}", 200, "delete_after", nullptr},
           {"auto-delete", "{\"after_secs\":\"5\"}", 422, "", nullptr},
       }) {
    SCOPED_TRACE(c.path + " " + c.body);
    RawResponse r = host.call("POST", "/api/downloads/" + id + "/" + c.path, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status == 200) {
      EXPECT_EQ(parse(r)[c.key], c.value);
    }
  }
  RawResponse ad = host.call("POST", "/api/downloads/" + id + "/auto-delete", "{\"after_secs\":3600}");
  auto ad_job = parse(ad);
  EXPECT_GE(ad_job["delete_after"].get<std::int64_t>(), wendrill_core::unix_now() + 3590);

  // Open-folder answers the folder and changes nothing.
  EXPECT_EQ(host.call("POST", "/api/downloads/" + id + "/open-folder").body,
            nlohmann::json({{"ok", true}, {"path", (host.harness().dir() / "downloads").string()}}).dump());

  // Refresh: same size accepted (job stays completed), another size refused.
  RawResponse same =
      host.call("POST", "/api/downloads/" + id + "/refresh",
                nlohmann::json{{"url", nginx->url("/a.bin?fresh=1")}, {"referer", "https://page/"}}.dump());
  ASSERT_EQ(same.status, 200) << same.body;
  EXPECT_EQ(parse(same)["headers"], nlohmann::json::parse("[[\"Referer\",\"https://page/\"]]"));
  EXPECT_EQ(parse(same)["status"], "completed");
  RawResponse other =
      host.call("POST", "/api/downloads/" + id + "/refresh", nlohmann::json{{"url", nginx->url("/b.bin")}}.dump());
  EXPECT_EQ(other.status, 400);
  EXPECT_EQ(other.body, "{\"error\":\"the new link points to a different file (its size is different)\"}");
  RawResponse bad_header =
      host.call("POST", "/api/downloads/" + id + "/refresh",
                nlohmann::json{{"url", nginx->url("/a.bin")}, {"referer", "http://x/\r\nX: y"}}.dump());
  EXPECT_EQ(bad_header.status, 400);
  EXPECT_NE(parse(same)["url"], parse(host.call("GET", "/api/downloads/" + id))["url"].get<std::string>() + "x");

  // Pause, resume and cancel on a slow download.
  RawResponse slow = host.call("POST", "/api/downloads", nlohmann::json{{"url", nginx->url("/slow/a.bin")}}.dump());
  ASSERT_EQ(slow.status, 200);
  const std::string slow_id = parse(slow)["id"];
  wait_status(host, slow_id, "downloading");
  EXPECT_EQ(parse(host.call("POST", "/api/downloads/" + slow_id + "/pause"))["status"], "paused");
  wait_status(host, slow_id, "paused");
  const std::string resumed = parse(host.call("POST", "/api/downloads/" + slow_id + "/resume"))["status"];
  EXPECT_TRUE(resumed == "queued" || resumed == "downloading") << resumed;
  EXPECT_EQ(parse(host.call("POST", "/api/downloads/" + slow_id + "/cancel"))["status"], "cancelled");
  EXPECT_EQ(parse(host.call("POST", "/api/downloads/" + id + "/pause"))["status"], "completed");

  // DELETE without the file keeps it; with delete_file=true removes it; a second DELETE is 404.
  DownloadJob slow_job = wait_status(host, slow_id, "cancelled");
  RawResponse removed = host.call("DELETE", "/api/downloads/" + id);
  EXPECT_EQ(removed.status, 200);
  EXPECT_TRUE(std::filesystem::exists(done.save_path));
  RawResponse missing = host.call("GET", "/api/downloads/" + id);
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "{\"error\":\"download not found: " + id + "\"}");
  EXPECT_EQ(host.call("DELETE", "/api/downloads/" + id).status, 404);
  ASSERT_TRUE(wendrill_core::write_resume_mark(
      slow_job.save_path, wendrill_core::ResumeMark{slow_job.url, {"\"e\"", std::nullopt}, slow_job.id}));
  EXPECT_EQ(host.call("DELETE", "/api/downloads/" + slow_id + "?delete_file=true").status, 200);
  EXPECT_FALSE(std::filesystem::exists(slow_job.save_path));
  EXPECT_FALSE(std::filesystem::exists(slow_job.save_path + ".wendrill"));
  auto rows = load_jobs(host.state().app.store);
  ASSERT_TRUE(rows);
  EXPECT_TRUE(rows->empty());

  // Header values from outside are checked, and fields the transport writes itself are no
  // job's headers; a link that does not parse is the engine's 400. None of them adds a job.
  const auto with_header = [&](const char* name, const char* value) {
    return nlohmann::json{{"url", nginx->url("/a.bin")},
                          {"headers", nlohmann::json::array({nlohmann::json::array({name, value})})}}
        .dump();
  };
  const struct {
    std::string body;
    std::string error;
    bool whole;  // the whole error text, else its start
  } refusals[] = {
      {with_header("X-A", "a\nb"), "http error: ", false},
      {with_header("Range", "bytes=0-99"), "header not allowed: Range", true},
      {with_header("Accept-Encoding", "gzip"), "header not allowed: Accept-Encoding", true},
      {"{\"url\":\"\"}", "invalid url: relative URL without a base", true},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.body);
    RawResponse r = host.call("POST", "/api/downloads", c.body);
    EXPECT_EQ(r.status, 400);
    const std::string error = parse(r)["error"].get<std::string>();
    if (c.whole) {
      EXPECT_EQ(error, c.error);
    } else {
      EXPECT_EQ(error.rfind(c.error, 0), 0u) << r.body;
    }
  }
  EXPECT_EQ(parse(host.call("GET", "/api/downloads")).size(), 0u);
}

// The row goes before the file: while the store keeps a removed job's row, its file stays,
// so the job that comes back at the next start is never a completed one without a file.
TEST(ApiDownloads, ARowTheStoreKeepsKeepsItsFile) {
  ApiHost host;
  DownloadJob done = seeded_job(host.harness().dir(), "done.bin", 1, JobStatus::Completed);
  ASSERT_TRUE(wendrill_test::write_file(done.save_path, "done"));
  wendrill_core::restore_job(host.harness().engine(), done);
  ASSERT_TRUE(wendrill_test::save_row(host.state().app.store, done));
  ASSERT_TRUE(wendrill_test::exec_sql(host.harness().dir() / "data" / "wendrill.db", wendrill_test::kKeepJobRows));

  (void)host.call("DELETE", "/api/downloads/" + done.id.to_string() + "?delete_file=true");
  auto rows = load_jobs(host.state().app.store);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->front().status, JobStatus::Completed);
  EXPECT_EQ(wendrill_test::read_file(done.save_path), "done") << "a stored completed job lost its file";
}

// The list is kept between requests: after each kind of change it must be the registry's
// own listing, byte for byte — jobs restored without an event, changes by event, more
// changes than the event channel holds, a removal, jobs of one second.
TEST(ApiDownloads, TheKeptListIsTheRegistryAfterEveryKindOfChange) {
  ApiHost host;
  const wendrill_core::Engine& engine = host.harness().engine();
  auto expect_listing = [&](const char* after) {
    RawResponse r = host.call("GET", "/api/downloads");
    ASSERT_EQ(r.status, 200) << after;
    EXPECT_EQ(r.body, wendrill_core::write_jobs_json(wendrill_core::list_jobs(engine))) << after;
  };
  expect_listing("nothing");
  std::vector<DownloadJob> seeded;
  for (int i = 0; i < 400; ++i) {
    // Ten jobs a second: the order within a second is the order of adding.
    seeded.push_back(seeded_job(host.harness().dir(), "j" + std::to_string(i) + ".bin", 1000 + i / 10,
                                i % 2 ? JobStatus::Completed : JobStatus::Paused));
    wendrill_core::restore_job(engine, seeded.back());
  }
  expect_listing("restoring");
  expect_listing("nothing since");
  ASSERT_EQ(
      host.call("POST", "/api/downloads/" + seeded[3].id.to_string() + "/limit", R"({"bytes_per_sec":5000})").status,
      200);
  expect_listing("one change");
  for (const auto& job : seeded) ASSERT_TRUE(wendrill_core::set_job_speed_limit(engine, job.id, 7000));
  expect_listing("more changes than the channel holds");
  ASSERT_EQ(host.call("DELETE", "/api/downloads/" + seeded[10].id.to_string()).status, 200);
  wendrill_core::restore_job(engine, seeded_job(host.harness().dir(), "late.bin", 1005, JobStatus::Paused));
  expect_listing("a removal and a restore in one second of the others");
}

std::string added_id(const RawResponse& r) {
  EXPECT_EQ(r.status, 200) << r.body;
  return nlohmann::json::parse(r.body, nullptr, false).value("id", "");
}

// As many jobs as there are slots, on a server that takes every request and never
// answers: pausing one and cancelling another ends their probes (and their connections)
// and gives their slots to the jobs queued behind, long before the stall time.
TEST(ApiDownloads, PausedAndCancelledSilentJobsGiveTheirSlotsToTheQueue) {
  wendrill_test::SilentServer silent;
  wendrill_test::HttpTestServer source;
  source.on_any(wendrill_test::pattern_handler({.size = 64 * 1024}));
  ApiHost host;  // four slots, a stall time of 20 s
  std::vector<std::string> stuck;
  for (int i = 0; i < 4; ++i) {
    const std::string url = silent.url("/stuck" + std::to_string(i) + ".bin");
    stuck.push_back(added_id(host.call("POST", "/api/downloads", nlohmann::json{{"url", url}}.dump())));
  }
  ASSERT_TRUE(wendrill_test::eventually([&] { return silent.open() == 4; }, 10s)) << silent.open();
  for (const auto& id : stuck) wait_status(host, id, "connecting");
  const std::string first =
      added_id(host.call("POST", "/api/downloads", nlohmann::json{{"url", source.url("/first.bin")}}.dump()));
  const std::string second =
      added_id(host.call("POST", "/api/downloads", nlohmann::json{{"url", source.url("/second.bin")}}.dump()));

  EXPECT_EQ(host.call("POST", "/api/downloads/" + stuck[0] + "/pause").status, 200);
  wait_status(host, first, "completed", 10s);
  EXPECT_EQ(host.call("POST", "/api/downloads/" + stuck[1] + "/cancel").status, 200);
  wait_status(host, second, "completed", 10s);
  EXPECT_TRUE(wendrill_test::eventually([&] { return silent.open() == 2; }, 5s)) << silent.open() << " open";
  EXPECT_EQ(parse(host.call("GET", "/api/downloads/" + stuck[0])).value("status", ""), "paused");
  EXPECT_EQ(parse(host.call("GET", "/api/downloads/" + stuck[1])).value("status", ""), "cancelled");
  EXPECT_EQ(parse(host.call("GET", "/api/downloads/" + stuck[2])).value("status", ""), "connecting");
  // Resumed, the paused job asks its server again.
  const std::size_t asked = silent.accepted();
  EXPECT_EQ(host.call("POST", "/api/downloads/" + stuck[0] + "/resume").status, 200);
  EXPECT_TRUE(wendrill_test::eventually([&] { return silent.accepted() == asked + 1; }, 10s));
}

// A job to refresh, paused with its old link.
std::string seed_refreshable(ApiHost& host) {
  DownloadJob j = seeded_job(host.harness().dir(), "old.bin", 1000, JobStatus::Paused);
  wendrill_core::restore_job(host.harness().engine(), j);
  return j.id.to_string();
}

std::string refresh_request(const std::string& id, const std::string& url) {
  const std::string body = nlohmann::json{{"url", url}}.dump();
  return "POST /api/downloads/" + id +
         "/refresh HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// 300 refreshes to a server that takes the probes and never answers: those waiting hold
// only their share of the connections (the rest answered 503 at once), so health is still
// answered; each probe gives up after the stall time with the client's error, and the
// engine's connections to that server are closed. The job keeps its link.
TEST(ApiRefresh, RefreshesToASilentServerLeaveTheApiAnswering) {
  auto limit = raise_open_file_limit();
  ASSERT_TRUE(limit.ok()) << limit.error();
  if (*limit < 1024) GTEST_SKIP() << "open-file hard limit " << *limit << " is too low";
  wendrill_test::SilentServer silent;
  ApiHost host({}, 5s);
  const std::string id = seed_refreshable(host);
  std::vector<std::unique_ptr<wendrill_test::RawConnection>> callers;
  for (int i = 0; i < 300; ++i) {
    callers.push_back(std::make_unique<wendrill_test::RawConnection>(host.port(), 30s));
    ASSERT_TRUE(callers.back()->send(refresh_request(id, silent.url("/fresh.bin"))));
  }
  ASSERT_TRUE(wendrill_test::eventually([&] { return silent.accepted() > 0; }, 10s));
  wendrill_test::RawConnection health(host.port(), 2s);
  ASSERT_TRUE(health.send("GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  EXPECT_EQ(health.read_response().status, 200) << "health unanswered beside the waiting refreshes";

  int busy = 0, timed_out = 0, closed = 0;
  for (auto& c : callers) {
    const RawResponse r = c->read_response();
    if (r.status == 503) {
      ++busy;
      EXPECT_EQ(r.body, "{\"error\":\"too many requests are waiting on other servers, try again later\"}");
    } else if (r.status == 400) {
      ++timed_out;
      EXPECT_EQ(r.body, "{\"error\":\"http error: probe timed out\"}");
    } else {
      EXPECT_EQ(r.status, 0) << r.body;  // closed unanswered, to make room, before it was read
      ++closed;
    }
  }
  EXPECT_GT(busy, 0);
  EXPECT_GT(timed_out, 0);
  EXPECT_LE(timed_out, 64);
  EXPECT_TRUE(wendrill_test::eventually([&] { return silent.open() == 0; }, 20s)) << silent.open() << " open";
  EXPECT_LE(silent.accepted(), 2u * 64);  // a HEAD and a GET for each waiting refresh
  EXPECT_EQ(parse(host.call("GET", "/api/downloads/" + id)).value("url", ""), "http://127.0.0.1:9/old.bin");
}

// A caller that goes away while its refresh waits ends the probe and its connection at
// once, well before the stall time.
TEST(ApiRefresh, ACallerThatLeavesEndsItsProbe) {
  wendrill_test::SilentServer silent;
  ApiHost host;  // a stall time of 20 s
  const std::string id = seed_refreshable(host);
  {
    std::vector<std::unique_ptr<wendrill_test::RawConnection>> callers;
    for (int i = 0; i < 10; ++i) {
      callers.push_back(std::make_unique<wendrill_test::RawConnection>(host.port()));
      ASSERT_TRUE(callers.back()->send(refresh_request(id, silent.url("/fresh.bin"))));
    }
    ASSERT_TRUE(wendrill_test::eventually([&] { return silent.open() == 10; }, 10s)) << silent.open();
  }
  EXPECT_TRUE(wendrill_test::eventually([&] { return silent.open() == 0; }, 10s)) << silent.open() << " open";
  EXPECT_EQ(silent.accepted(), 10u);  // no probe went on to its second request
  EXPECT_EQ(parse(host.call("GET", "/api/downloads/" + id)).value("url", ""), "http://127.0.0.1:9/old.bin");
}

TEST(ApiCapture, BurstGuardAdmitsFiveOfSixParallelCaptures) {
  AppSettings s;
  s.prompt_save_location = true;
  s.show_download_dialog = false;
  ApiHost host(s);
  std::vector<std::future<int>> answers;
  for (int i = 0; i < 6; ++i)
    answers.push_back(std::async(std::launch::async, [&host, i] {
      return host.call("POST", "/api/capture", "{\"url\":\"http://example.invalid/" + std::to_string(i) + "\"}").status;
    }));
  int ok = 0, refused = 0;
  for (auto& a : answers) {
    int status = a.get();
    ok += status == 200;
    refused += status == 429;
  }
  EXPECT_EQ(ok, 5);
  EXPECT_EQ(refused, 1);
  EXPECT_EQ(host.pending().size(), 5u);
  wendrill_test::LogCapture log("wendrill::api");
  RawResponse again = host.call("POST", "/api/capture", "{\"url\":\"http://u:pw@example.invalid/x?sig=s3cret\"}");
  EXPECT_EQ(again.status, 429);
  // The refused link is logged without what may carry its tokens.
  const auto warned = log.lines("rejecting capture burst");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_NE(warned[0].find("url=http://example.invalid/x?\u2026"), std::string::npos) << warned[0];
  EXPECT_EQ(warned[0].find("s3cret"), std::string::npos) << warned[0];
  EXPECT_EQ(warned[0].find("pw@"), std::string::npos) << warned[0];
  EXPECT_EQ(again.body,
            "{\"error\":\"too many captures in one second; ignored as a possible download-history replay\"}");
  std::this_thread::sleep_for(1100ms);
  EXPECT_EQ(host.call("POST", "/api/capture", "{\"url\":\"http://example.invalid/y\"}").status, 200);
}

TEST(ApiCapture, ALinkPasswordReachesTheWindowApartFromItsArguments) {
  AppSettings s;
  s.prompt_save_location = true;
  s.show_download_dialog = true;
  ApiHost host(s);
  RawResponse r = host.call("POST", "/api/capture", "{\"url\":\"http://ann:p%40ss@127.0.0.1:9/f.bin\"}");
  ASSERT_EQ(r.status, 200) << r.body;
  auto fx = host.effects();
  std::lock_guard l(fx->mutex);
  ASSERT_EQ(fx->launched.size(), 1u);
  EXPECT_EQ(fx->launched[0], (std::vector<std::string>{"--new", "http://ann@127.0.0.1:9/f.bin"}));
  EXPECT_EQ(fx->window_passwords[0], "p%40ss");
}

TEST(ApiCapture, SaveLocationMatrixAndDirectReply) {
  const std::string body = nlohmann::json{
      {"url", "http://127.0.0.1:9/file.bin"},
      {"filename", "  "},
      {"title", "Title.bin"},
      {"referrer", "https://site/page"},
      {"page_url", "ftp://elsewhere/"},
      {"user_agent", "Agent/1 \"quoted\""},
      {"kind", "HLS"}}.dump();
  struct Case {
    bool prompt, dialog, child_starts;
    bool pending;
    std::vector<std::string> argv;  // empty: no child started
    bool queued, shown;
  };
  // "HLS" is no kind word: the window gets no "--kind", so its Start is not refused.
  const std::vector<std::string> new_argv = {
      "--new",     "http://127.0.0.1:9/file.bin", "--filename", "Title.bin",
      "--referer", "https://site/page",           "--agent",    "Agent/1 \"quoted\""};
  for (const Case& c : std::vector<Case>{
           {true, true, true, true, new_argv, false, false},
           {true, true, false, true, new_argv, true, true},
           {true, false, true, true, {}, true, true},
           {false, true, true, false, {"--download"}, false, false},
           {false, true, false, false, {"--download"}, false, true},
           {false, false, true, false, {}, false, true},
       }) {
    SCOPED_TRACE(std::to_string(c.prompt) + std::to_string(c.dialog) + std::to_string(c.child_starts));
    AppSettings s;
    s.prompt_save_location = c.prompt;
    s.show_download_dialog = c.dialog;
    ApiHost host(s);
    host.effects()->child_starts = c.child_starts;
    RawResponse r = host.call("POST", "/api/capture", body);
    ASSERT_EQ(r.status, 200) << r.body;
    auto fx = host.effects();
    std::lock_guard l(fx->mutex);
    if (c.argv.empty()) {
      EXPECT_TRUE(fx->launched.empty());
    } else {
      ASSERT_EQ(fx->launched.size(), 1u);
      if (c.argv[0] == "--download") {
        ASSERT_EQ(fx->launched[0].size(), 2u);
        EXPECT_EQ(fx->launched[0][0], "--download");
      } else {
        EXPECT_EQ(fx->launched[0], c.argv);
      }
    }
    EXPECT_EQ(fx->shown, c.shown ? 1 : 0);
    auto queued = host.pending();
    if (c.queued) {
      ASSERT_EQ(queued.size(), 1u);
      EXPECT_EQ(queued[0].url, "http://127.0.0.1:9/file.bin");
      EXPECT_EQ(queued[0].filename, "Title.bin");
      // The browser's details wait with it, as a direct capture would take them.
      EXPECT_EQ(queued[0].headers, (std::vector<wendrill_core::HeaderPair>{{"Referer", "https://site/page"},
                                                                           {"User-Agent", "Agent/1 \"quoted\""}}));
      EXPECT_EQ(queued[0].page_url, "ftp://elsewhere/");
      EXPECT_EQ(queued[0].kind, std::nullopt);  // "HLS" names no kind
    } else {
      EXPECT_TRUE(queued.empty());
    }
    if (c.pending) {
      EXPECT_EQ(r.body, "{\"ok\":true,\"pending\":true}");
      continue;
    }
    // The direct reply: keys ascending at every level, the job as created.
    auto reply = nlohmann::json::parse(r.body);
    EXPECT_EQ(r.body, reply.dump());  // nlohmann sorts keys; equal text means ascending order
    EXPECT_EQ(reply["ok"], true);
    EXPECT_EQ(reply["pending"], false);
    const auto& job = reply["job"];
    EXPECT_EQ(job["filename"], "Title.bin");
    EXPECT_EQ(job["kind"], "file");  // "HLS" is no kind word; the URL decides
    EXPECT_EQ(job["page_url"], "ftp://elsewhere/");
    EXPECT_EQ(job["headers"],
              nlohmann::json::parse(R"([["Referer","https://site/page"],["User-Agent","Agent/1 \"quoted\""]])"));
    if (c.argv.size() == 1) {
      EXPECT_EQ(fx->launched[0][1], job["id"].get<std::string>());
    }
  }
}

TEST(ApiCapture, AWindowThatFailsBeforePostingHandsTheCaptureToTheMainWindow) {
  ApiHost host;  // default settings: ask where to save, in a window
  const auto capture = [&](const std::string& url) {
    RawResponse r = host.call("POST", "/api/capture", nlohmann::json{{"url", url}, {"title", "T.bin"}}.dump());
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, "{\"ok\":true,\"pending\":true}") << "answered at once";
  };
  capture("http://127.0.0.1:9/never-posted.bin");
  capture(" http://127.0.0.1:9/posted.bin");
  auto fx = host.effects();
  std::vector<std::function<void()>> failures;
  {
    std::lock_guard l(fx->mutex);
    failures = fx->on_window_failure;
    EXPECT_EQ(fx->shown, 0);
  }
  ASSERT_EQ(failures.size(), 2u);
  EXPECT_TRUE(host.pending().empty()) << "nothing queued while the windows run";
  // The second window posted its download before it failed.
  RawResponse created = host.call("POST", "/api/downloads", R"({"url":"http://127.0.0.1:9/posted.bin"})");
  ASSERT_EQ(created.status, 200) << created.body;
  for (auto& f : failures) f();
  const auto queued = host.pending();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].url, "http://127.0.0.1:9/never-posted.bin");
  EXPECT_EQ(queued[0].filename, "T.bin");
  std::lock_guard l(fx->mutex);
  EXPECT_EQ(fx->shown, 1);
}

TEST(ApiSettings, PutResetsToDefaultsAndRefusalsChangeNothing) {
  ApiHost host;
  wendrill_test::TempDir dir;
  const std::string folder = (dir / "new" / "folder").string();
  const std::string four = nlohmann::json{
      {"download_dir", folder},
      {"default_chunks", 3},
      {"max_concurrent", 2},
      {"autostart", false}}.dump();
  RawResponse put = host.call("PUT", "/api/settings", four);
  ASSERT_EQ(put.status, 200) << put.body;
  AppSettings expected = default_settings();
  expected.download_dir = folder;
  expected.default_chunks = 3;
  expected.max_concurrent = 2;
  expected.autostart = false;
  EXPECT_EQ(put.body, settings_to_json(expected));
  EXPECT_TRUE(std::filesystem::is_directory(folder));
  EXPECT_EQ(host.call("GET", "/api/settings").body, put.body);
  EXPECT_EQ(load_settings(host.state().app.store).value(), expected);
  EXPECT_EQ(host.effects()->applied, 1);

  RawResponse no_autostart =
      host.call("PUT", "/api/settings",
                nlohmann::json{{"download_dir", "/tmp"}, {"default_chunks", 3}, {"max_concurrent", 2}}.dump());
  EXPECT_EQ(no_autostart.status, 422);
  EXPECT_EQ(
      no_autostart.body.rfind("Failed to deserialize the JSON body into the target type: missing field `autostart`", 0),
      0u)
      << no_autostart.body;
  ASSERT_TRUE(wendrill_test::write_file(dir / "plain-file", "x"));
  RawResponse under_file = host.call("PUT", "/api/settings",
                                     nlohmann::json{{"download_dir", (dir / "plain-file" / "sub").string()},
                                                    {"default_chunks", 1},
                                                    {"max_concurrent", 1},
                                                    {"autostart", true}}
                                         .dump());
  EXPECT_EQ(under_file.status, 400);
  EXPECT_EQ(under_file.body.substr(0, 10), "{\"error\":\"");
  EXPECT_EQ(host.call("GET", "/api/settings").body, put.body);
  EXPECT_EQ(load_settings(host.state().app.store).value(), expected);
  EXPECT_EQ(host.effects()->applied, 1);

  // Blank folder: stored as sent, nothing created.
  RawResponse blank = host.call(
      "PUT", "/api/settings",
      nlohmann::json{{"download_dir", "   "}, {"default_chunks", 0}, {"max_concurrent", 1}, {"autostart", true}}
          .dump());
  EXPECT_EQ(blank.status, 200);
  EXPECT_EQ(parse(blank)["download_dir"], "   ");
}

// A home with ~/.config and ~/Downloads/cfg -> ~/.config: nothing the API is given may
// write into a hidden folder of it, and folders must be absolute and free of NUL.
TEST(ApiFolders, HiddenFoldersAndBadFolderTextsAreRefused) {
  wendrill_test::TempDir root;
  const std::filesystem::path home = root / "home";
  std::filesystem::create_directories(home / ".config");
  std::filesystem::create_directories(home / "Downloads");
  std::filesystem::create_directory_symlink(home / ".config", home / "Downloads/cfg");
  // Set before the server's threads start; each test runs in a process of its own.
  ASSERT_EQ(setenv("HOME", home.c_str(), 1), 0);
  ApiHost host;
  const std::string hidden = "folder is inside a hidden folder of the home folder: ";

  struct Add {
    std::string name;
    nlohmann::json body;
    std::string message;  // the start of the error
  };
  const std::vector<Add> adds = {
      {"into ~/.config",
       {{"url", "http://127.0.0.1:9/x.desktop"}, {"save_dir", (home / ".config/autostart").string()}},
       hidden},
      {"through a symlink",
       {{"url", "http://127.0.0.1:9/x.desktop"}, {"save_dir", (home / "Downloads/cfg/autostart").string()}},
       hidden},
      {"up and into ~/.ssh",
       {{"url", "http://127.0.0.1:9/keys"}, {"save_dir", (home / "Downloads/../.ssh").string()}},
       hidden},
      {"relative folder",
       {{"url", "http://127.0.0.1:9/a"}, {"save_dir", "Downloads"}},
       "save_dir must be an absolute folder"},
      {"NUL in the folder",
       {{"url", "http://127.0.0.1:9/a"}, {"save_dir", std::string("/tmp/a\0/../b", 12)}},
       "save_dir holds a NUL byte"},
      {"ftp", {{"url", "ftp://127.0.0.1/a.iso"}}, "unsupported URL scheme: ftp"},
      {"gopher", {{"url", "gopher://127.0.0.1/1"}}, "unsupported URL scheme: gopher"},
      {"file", {{"url", "file:///etc/passwd"}}, "unsupported URL scheme: file"},
      {"data", {{"url", "data:text/plain,hi"}}, "unsupported URL scheme: data"},
  };
  for (const auto& a : adds) {
    SCOPED_TRACE(a.name);
    RawResponse r = host.call("POST", "/api/downloads", a.body.dump());
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(parse(r).value("error", "").rfind(a.message, 0), 0u) << r.body;
  }
  EXPECT_EQ(host.call("GET", "/api/downloads").body, "[]");
  EXPECT_FALSE(std::filesystem::exists(home / ".config/autostart"));
  EXPECT_FALSE(std::filesystem::exists(home / ".ssh"));

  // Settings: the download folder and the sort folders, as the engine would use them.
  const AppSettings before = host.state().app.settings->read();
  const AppSettings stored_before = load_settings(host.state().app.store).value();
  auto settings_with = [&](const std::string& download_dir, nlohmann::json rules) {
    nlohmann::json s{
        {"download_dir", download_dir}, {"default_chunks", 4}, {"max_concurrent", 2}, {"autostart", false}};
    if (!rules.is_null()) s["sort_rules"] = rules;
    return s.dump();
  };
  auto rule = [](const std::string& folder) {
    return nlohmann::json::array({{{"name", "Desktop"}, {"extensions", {"desktop"}}, {"folder", folder}}});
  };
  struct Put {
    std::string name;
    std::string body;
    std::string message;
  };
  const std::string downloads = (home / "Downloads").string();
  const auto leads_out = [](const std::string& folder) {
    return "sort folder \"" + folder + "\" of the rule \"Desktop\" leads out of the download folder";
  };
  const std::vector<Put> puts = {
      {"download_dir in ~/.ssh", settings_with((home / ".ssh").string(), nullptr), hidden},
      {"download_dir through a symlink", settings_with((home / "Downloads/cfg").string(), nullptr), hidden},
      {"relative download_dir", settings_with("Downloads", nullptr), "download_dir must be an absolute folder"},
      {"sort folder up and in", settings_with(downloads, rule("../.config/autostart")),
       leads_out("../.config/autostart")},
      {"sort folder up and out", settings_with(downloads, rule("../escape")), leads_out("../escape")},
      {"sort folder down and up", settings_with(downloads, rule("Docs/../../escape")), leads_out("Docs/../../escape")},
      {"absolute sort folder", settings_with(downloads, rule((home / ".local/share/applications").string())), hidden},
      {"sort folder through a symlink", settings_with(downloads, rule("cfg/autostart")), hidden},
      {"NUL in a sort folder", settings_with(downloads, rule(std::string("Docs\0", 5))),
       "sort folder holds a NUL byte"},
  };
  for (const auto& p : puts) {
    SCOPED_TRACE(p.name);
    RawResponse r = host.call("PUT", "/api/settings", p.body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(parse(r).value("error", "").rfind(p.message, 0), 0u) << r.body;
  }
  EXPECT_EQ(host.state().app.settings->read(), before);
  EXPECT_EQ(load_settings(host.state().app.store).value(), stored_before);
  EXPECT_FALSE(std::filesystem::exists(home / ".ssh"));
  EXPECT_FALSE(std::filesystem::exists(home / ".local"));
  EXPECT_FALSE(std::filesystem::exists(home / "escape"));

  // A plain folder of the home and a relative sort folder below it are fine.
  RawResponse ok = host.call("PUT", "/api/settings", settings_with(downloads, rule("Desktop files")));
  EXPECT_EQ(ok.status, 200) << ok.body;
}

TEST(ApiPower, ArmRefuseCancelAndSnapshot) {
  ApiHost host;
  auto shutdown = parse(host.call("PUT", "/api/power", "{\"armed\":\"shutdown\"}"));
  EXPECT_EQ(shutdown["armed"], "shutdown");
  EXPECT_TRUE(shutdown["pending_seconds"].is_null());
  EXPECT_EQ(host.call("PUT", "/api/power", "{\"armed\":\"Shutdown\"}").status, 422);
  EXPECT_EQ(host.call("PUT", "/api/power", "{}").status, 422);
  EXPECT_EQ(parse(host.call("GET", "/api/power"))["armed"], "shutdown");

  {
    auto& power = *host.state().app.power;
    std::lock_guard lock(power.mutex);
    power.state.countdown = std::pair{PowerAction::Shutdown, std::chrono::steady_clock::now() + 30s};
    power.state.limit_bps = 1536;
    power.state.schedule_note = "night";
    power.state.keeping_awake = true;
  }
  RawResponse snap = host.call("GET", "/api/power");
  EXPECT_EQ(snap.body,
            "{\"armed\":\"shutdown\",\"pending_seconds\":29,\"last_executed\":null,\"keeping_awake\":true,"
            "\"schedule_note\":\"night\",\"limit_kbps\":1,\"holding_downloads\":false}");
  RawResponse cancelled = host.call("POST", "/api/power/cancel");
  EXPECT_EQ(parse(cancelled)["armed"], "none");
  EXPECT_TRUE(parse(cancelled)["pending_seconds"].is_null());
  EXPECT_EQ(cancelled.body, host.call("PUT", "/api/power", "{\"armed\":\"none\"}").body);
  std::lock_guard lock(host.state().app.power->mutex);
  EXPECT_FALSE(host.state().app.power->state.saw_downloads);
}

TEST(ApiMisc, HealthLinksAndShow) {
  AppSettings s;
  s.bonding_links = {"10.0.0.2", " 192.168.1.5"};
  s.bonding_metered = {"10.0.0.2"};
  ApiHost host(s);
  EXPECT_EQ(host.call("GET", "/api/health").body,
            "{\"ok\":true,\"name\":\"Wendrill\",\"version\":\"1.1.2\",\"store\":{\"writable\":true}}");
  EXPECT_EQ(host.call("GET", "/api/links").body,
            "[{\"name\":\"eth0\",\"ip\":\"10.0.0.2\",\"selected\":true,\"metered\":true},"
            "{\"name\":\"wlan0\",\"ip\":\"192.168.1.5\",\"selected\":false,\"metered\":true}]");
  EXPECT_EQ(host.call("POST", "/api/show").body, "{\"ok\":true}");
  EXPECT_EQ(host.effects()->shown, 1);
}

bool no_open_server_sides(std::uint16_t port, std::chrono::milliseconds wait) {
  return eventually([port] { return wendrill_test::server_sides_open_on_port(port) == 0; }, wait);
}

// The payload of the server's next text frame; empty when none came.
std::string read_text_frame(wendrill_test::RawConnection& c) {
  const std::string head = c.read_bytes(2);
  if (head.size() != 2 || static_cast<unsigned char>(head[0]) != 0x81) return {};
  std::size_t len = static_cast<unsigned char>(head[1]);
  if (len == 126) {
    const std::string ext = c.read_bytes(2);
    if (ext.size() != 2) return {};
    len = (std::size_t{static_cast<unsigned char>(ext[0])} << 8) | static_cast<unsigned char>(ext[1]);
  } else if (len > 126) {
    return {};  // snapshot frames are far shorter
  }
  return c.read_bytes(len);
}

// The upgrade request of the API's stream; `origin` is a whole header line or empty.
std::string ws_upgrade(std::string_view origin = "") {
  return "GET /api/ws HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n" +
         std::string(origin) + "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
}

// A connection to the API's stream, upgraded (101).
std::unique_ptr<wendrill_test::RawConnection> open_ws(std::uint16_t port, std::string_view origin = "") {
  auto c = std::make_unique<wendrill_test::RawConnection>(port);
  EXPECT_TRUE(c->send(ws_upgrade(origin)));
  EXPECT_EQ(c->read_response().status, 101);
  return c;
}

TEST(ApiWebSocket, SnapshotNewestFirstThenEventsToEveryClient) {
  ApiHost host;
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    DownloadJob j = seeded_job(host.harness().dir(), "seed" + std::to_string(i), 1000 + i, JobStatus::Paused);
    wendrill_core::restore_job(host.harness().engine(), j);
    ids.insert(ids.begin(), j.id.to_string());
  }
  const auto script = std::filesystem::path(WENDRILL_SERVER_TESTS_DIR) / "ws_progress_client.py";
  std::vector<std::string> argv = {"/usr/bin/python3", script.string(), std::to_string(host.port())};
  argv.insert(argv.end(), ids.begin(), ids.end());
  auto r = wendrill_test::run_process(argv, 60s);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "OK\n") << r.err;
  // The clients are gone: their streams end with no event to send.
  EXPECT_TRUE(no_open_server_sides(host.port(), 5s));
}

// The frames' bytes, pinned: the snapshot's, and a change's made from the record it changed
// (a limit set over the API); a frame longer than 125 bytes uses the 16-bit length.
TEST(ApiWebSocket, FramesCarryTheRecordByteForByte) {
  ApiHost host;
  DownloadJob j = seeded_job(host.harness().dir(), "frame.bin", 3000, JobStatus::Paused);
  j.id = wendrill_core::Uuid::parse("0f8fad5b-d9cb-469f-a165-70867728950e").value();
  j.total_bytes = 400;
  j.downloaded_bytes = 100;
  j.chunks = {{0, 0, 199, 60}, {1, 200, 399, 40}};
  j.error = "a \"quoted\" reason";
  wendrill_core::restore_job(host.harness().engine(), j);
  const std::string path = j.save_path;
  auto frame = [&](const std::string& limit) {
    return R"({"id":"0f8fad5b-d9cb-469f-a165-70867728950e","status":"paused","downloaded_bytes":100,)"
           R"("total_bytes":400,"speed_bps":0,"eta_secs":null,"chunks":[{"index":0,"start":0,"end":199,"written":60},)"
           R"({"index":1,"start":200,"end":399,"written":40}],"error":"a \"quoted\" reason","filename":"frame.bin",)"
           R"("save_path":")" +
           path + R"(","speed_limit_bps":)" + limit + R"(,"progress_pct":25.0,"link_expired":false})";
  };
  auto c = std::make_unique<wendrill_test::RawConnection>(host.port());
  ASSERT_TRUE(c->send(ws_upgrade()));
  ASSERT_EQ(c->read_response().status, 101);
  EXPECT_EQ(read_text_frame(*c), frame("null"));
  ASSERT_EQ(host.call("POST", "/api/downloads/" + j.id.to_string() + "/limit", R"({"bytes_per_sec":2048})").status,
            200);
  EXPECT_EQ(read_text_frame(*c), frame("2048"));
  // The client leaves: its stream ends before the server does.
  c.reset();
  EXPECT_TRUE(no_open_server_sides(host.port(), 5s));
}

// With no download running, a client that reads its snapshot and leaves (by a close frame,
// which is answered, or by dropping the connection) has its stream ended, and its socket
// closed, at once.
TEST(ApiWebSocket, StreamEndsWhenItsClientLeavesWithoutEvents) {
  ApiHost host;
  std::vector<std::string> ids;
  for (int i = 0; i < 2; ++i) {
    DownloadJob j = seeded_job(host.harness().dir(), "idle" + std::to_string(i), 2000 + i, JobStatus::Paused);
    wendrill_core::restore_job(host.harness().engine(), j);
    ids.insert(ids.begin(), j.id.to_string());
  }
  auto open_stream = [&] {
    auto c = std::make_unique<wendrill_test::RawConnection>(host.port());
    EXPECT_TRUE(c->send(ws_upgrade()));
    EXPECT_EQ(c->read_response().status, 101);
    for (const auto& id : ids) {
      auto frame = nlohmann::json::parse(read_text_frame(*c), nullptr, false);
      EXPECT_FALSE(frame.is_discarded());
      if (!frame.is_discarded()) {
        EXPECT_EQ(frame.value("id", ""), id);
      }
    }
    return c;
  };
  auto by_close = open_stream();
  auto by_drop = open_stream();
  ASSERT_EQ(wendrill_test::server_sides_open_on_port(host.port()), 2u);

  // A masked close frame with status 1000.
  ASSERT_TRUE(by_close->send(std::string("\x88\x82\x01\x02\x03\x04\x02\xea", 8)));
  EXPECT_EQ(by_close->read_bytes(5), std::string("\x88\x02\x03\xe8", 4));  // its close answered, then closed
  by_drop.reset();
  EXPECT_TRUE(no_open_server_sides(host.port(), 5s));
}

// Another local process opens 300 idle connections while the extension follows a running
// download: the table fills and the flood's oldest connections make room, but the
// WebSocket stays open and keeps receiving the job's progress.
TEST(ApiWebSocket, KeepsItsFeedBesideThreeHundredIdleConnections) {
  auto limit = raise_open_file_limit();
  ASSERT_TRUE(limit.ok()) << limit.error();
  if (*limit < 1024) GTEST_SKIP() << "open-file hard limit " << *limit << " is too low";
  // Slow enough that the download runs for the whole test.
  wendrill_test::HttpTestServer source;
  source.on_any(wendrill_test::pattern_handler({.size = 256 << 20, .throttle_bps = 32 * 1024}));
  ApiHost host;
  RawResponse added = host.call("POST", "/api/downloads", nlohmann::json{{"url", source.url("/big.bin")}}.dump());
  ASSERT_EQ(added.status, 200) << added.body;
  const std::string id = nlohmann::json::parse(added.body).value("id", "");

  wendrill_test::RawConnection ws(host.port());
  ASSERT_TRUE(ws.send(ws_upgrade("Origin: chrome-extension://abc\r\n")));
  ASSERT_EQ(ws.read_response().status, 101);
  // The job's frames while it downloads: each one newer than the last.
  std::uint64_t last_bytes = 0;
  const auto next_progress = [&]() -> bool {
    for (int frames = 0; frames < 100; ++frames) {
      const std::string text = read_text_frame(ws);
      if (text.empty()) return false;
      auto frame = nlohmann::json::parse(text, nullptr, false);
      if (frame.is_discarded() || frame.value("id", "") != id || frame.value("status", "") != "downloading") continue;
      const auto bytes = frame.value("downloaded_bytes", std::uint64_t{0});
      if (bytes <= last_bytes) continue;
      last_bytes = bytes;
      return true;
    }
    return false;
  };
  ASSERT_TRUE(next_progress());

  std::vector<std::unique_ptr<wendrill_test::RawConnection>> flood;
  for (int i = 0; i < 300; ++i) {
    flood.push_back(std::make_unique<wendrill_test::RawConnection>(host.port()));
    ASSERT_TRUE(flood.back()->connected());
  }
  EXPECT_TRUE(flood.front()->closed_by_peer(10s));  // the table is full
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(next_progress()) << "progress frame " << i << " after the flood";
  EXPECT_FALSE(ws.closed_by_peer(0ms));
}

// 300 idle WebSockets, as a client that opens one per tab and never closes them would
// leave: they keep to their share of the table, each new one replacing the one open
// longest (told to try again later), so health and a capture are answered, and the
// extension's stream opened after them gets its events.
TEST(ApiWebSocket, IdleWebSocketsNeverFillTheTable) {
  auto limit = raise_open_file_limit();
  ASSERT_TRUE(limit.ok()) << limit.error();
  if (*limit < 1024) GTEST_SKIP() << "open-file hard limit " << *limit << " is too low";
  wendrill_test::HttpTestServer source;
  source.on_any(wendrill_test::pattern_handler({.size = 64 * 1024}));
  ApiHost host;
  const auto open_stream = [&](std::string_view origin) { return open_ws(host.port(), origin); };
  constexpr int kIdle = 300;
  constexpr int kShare = 64;
  std::vector<std::unique_ptr<wendrill_test::RawConnection>> idle;
  for (int i = 0; i < kIdle; ++i) idle.push_back(open_stream(""));
  const std::string told = idle.front()->read_bytes(std::size_t{1} << 20);  // until the server closes
  ASSERT_GE(told.size(), 4u);
  EXPECT_EQ(told.substr(told.size() - 4), std::string("\x88\x02\x03\xf5", 4));  // close, 1013

  EXPECT_EQ(host.call("GET", "/api/health").status, 200);
  EXPECT_EQ(host.call("POST", "/api/capture", nlohmann::json{{"url", source.url("/captured.bin")}}.dump()).status, 200);
  auto extension = open_stream("Origin: chrome-extension://abc\r\n");
  const std::string id =
      added_id(host.call("POST", "/api/downloads", nlohmann::json{{"url", source.url("/added.bin")}}.dump()));
  bool seen = false;
  for (int frames = 0; frames < 200 && !seen; ++frames) {
    const std::string text = read_text_frame(*extension);
    ASSERT_FALSE(text.empty()) << "the extension's stream ended after " << frames << " frames";
    seen = nlohmann::json::parse(text, nullptr, false).value("id", "") == id;
  }
  EXPECT_TRUE(seen) << "no event of the added download";
  // The extension's stream took the place of one more: the newest of the idle ones stay.
  int closed = 0;
  for (int i = 0; i <= kIdle - kShare; ++i) closed += idle[i]->closed_by_peer(10s) ? 1 : 0;
  EXPECT_EQ(closed, kIdle - kShare + 1);
  for (int i = kIdle - kShare + 1; i < kIdle; ++i) EXPECT_FALSE(idle[i]->closed_by_peer(1ms)) << i;
}

// The extension's stream, opened first and so the one open longest, stays while 70 local
// sockets of another kind open and close: they make way among themselves.
TEST(ApiWebSocket, TheExtensionsStreamOutlastsAFloodOfAnotherKind) {
  wendrill_test::HttpTestServer source;
  source.on_any(wendrill_test::pattern_handler({.size = 64 * 1024}));
  ApiHost host;
  const auto open_stream = [&](std::string_view origin) { return open_ws(host.port(), origin); };
  auto extension = open_stream("Origin: chrome-extension://abc\r\n");
  constexpr int kOthers = 70;
  constexpr int kShare = 64;
  std::vector<std::unique_ptr<wendrill_test::RawConnection>> others;
  for (int i = 0; i < kOthers; ++i) others.push_back(open_stream(""));
  // The share was full at the 64th: each one after it replaced the oldest of its own kind.
  const int replaced = kOthers - (kShare - 1);
  for (int i = 0; i < replaced; ++i) {
    const std::string told = others[i]->read_bytes(std::size_t{1} << 20);  // until the server closes
    ASSERT_GE(told.size(), 4u) << i;
    EXPECT_EQ(told.substr(told.size() - 4), std::string("\x88\x02\x03\xf5", 4)) << i;  // close, 1013
  }
  others.clear();

  const std::string id =
      added_id(host.call("POST", "/api/downloads", nlohmann::json{{"url", source.url("/added.bin")}}.dump()));
  bool seen = false;
  for (int frames = 0; frames < 200 && !seen; ++frames) {
    const std::string text = read_text_frame(*extension);
    ASSERT_FALSE(text.empty()) << "the extension's stream ended after " << frames << " frames";
    seen = nlohmann::json::parse(text, nullptr, false).value("id", "") == id;
  }
  EXPECT_TRUE(seen) << "no event of the added download";
}

// The API tells the engine where it listens: a download redirected to it, under any
// spelling of its address, fails and saves nothing of its answer.
TEST(ApiDownloads, ADownloadRedirectedToTheApiFails) {
  ApiHost host;
  DownloadJob secret = seeded_job(host.harness().dir(), "secret-name.bin", 7000, JobStatus::Paused);
  wendrill_core::restore_job(host.harness().engine(), secret);
  wendrill_test::HttpTestServer web;
  const std::string port = std::to_string(host.port());
  web.on("/a", wendrill_test::redirect_handler("http://127.1:" + port + "/api/downloads"));
  web.on("/b", wendrill_test::redirect_handler("http://[::ffff:127.0.0.1]:" + port + "/api/downloads"));
  for (const char* path : {"/a", "/b"}) {
    SCOPED_TRACE(path);
    const std::string id = added_id(host.call("POST", "/api/downloads", nlohmann::json{{"url", web.url(path)}}.dump()));
    const DownloadJob failed = wait_status(host, id, "failed");
    EXPECT_NE(failed.error.value_or("").find("127.0.0.1:" + port + ", the program's own API"), std::string::npos)
        << failed.error.value_or("");
  }
  for (const auto& folder : {host.harness().download_dir(), host.harness().dir() / "downloads"}) {
    if (!std::filesystem::exists(folder)) continue;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
      if (entry.is_regular_file()) {
        EXPECT_EQ(wendrill_test::read_file(entry.path()).find("secret-name.bin"), std::string::npos) << entry.path();
      }
    }
  }
}

// 70 sockets with the extension's Origin, as any local program can send, beside a download
// window's stream (known by the token in its handshake, as dialog/job_stream.h sends it):
// they make way among themselves (the oldest of them, as the extension's own would, among
// them), while the window's stream stays and gets the job's next change.
TEST(ApiWebSocket, ADownloadWindowsStreamOutlastsAFloodWithTheExtensionsOrigin) {
  ApiHost host;
  DownloadJob j = seeded_job(host.harness().dir(), "followed.bin", 5000, JobStatus::Paused);
  wendrill_core::restore_job(host.harness().engine(), j);
  auto window = open_ws(host.port(), std::string(kWindowTokenHeader) + ": " + own_window_token() + "\r\n");
  ASSERT_EQ(nlohmann::json::parse(read_text_frame(*window)).value("id", ""), j.id.to_string());

  constexpr int kFlood = 70;
  constexpr int kShare = 64;
  std::vector<std::unique_ptr<wendrill_test::RawConnection>> flood;
  for (int i = 0; i < kFlood; ++i) flood.push_back(open_ws(host.port(), "Origin: chrome-extension://abc\r\n"));
  // The window held one place: each socket after the share was full replaced the oldest
  // with that Origin.
  const int replaced = kFlood - (kShare - 1);
  for (int i = 0; i < replaced; ++i) EXPECT_TRUE(flood[i]->closed_by_peer(10s)) << i;
  EXPECT_FALSE(flood[replaced]->closed_by_peer(1ms));

  ASSERT_EQ(host.call("POST", "/api/downloads/" + j.id.to_string() + "/limit", R"({"bytes_per_sec":4096})").status,
            200);
  const auto change = nlohmann::json::parse(read_text_frame(*window), nullptr, false);
  ASSERT_FALSE(change.is_discarded()) << "the window's stream ended";
  EXPECT_EQ(change.value("speed_limit_bps", std::uint64_t{0}), 4096u);

  flood.clear();
  EXPECT_FALSE(window->closed_by_peer(1ms));
}

// A client that reads nothing while thousands of changes pass falls far behind what the
// stream keeps (256): once it reads again, it still gets every job's last status, the
// cancellations that came in the middle included.
TEST(ApiWebSocket, AClientThatFellBehindStillGetsEveryJobsLastStatus) {
  ApiHost host;
  const wendrill_core::Engine& engine = host.harness().engine();
  std::vector<DownloadJob> jobs;
  for (int i = 0; i < 6; ++i) {
    DownloadJob j = seeded_job(host.harness().dir(), "behind" + std::to_string(i), 6000 + i, JobStatus::Paused);
    // Frames of a kilobyte and more: the socket's buffers fill sooner.
    j.total_bytes = std::uint64_t{32} << 20;
    for (std::uint32_t c = 0; c < 32; ++c)
      j.chunks.push_back({c, std::uint64_t{c} << 20, ((std::uint64_t{c} + 1) << 20) - 1, 0});
    j.chunk_count = 32;
    wendrill_core::restore_job(engine, j);
    jobs.push_back(j);
  }
  auto ws = open_ws(host.port());
  const wendrill_core::Uuid busy = jobs[5].id;
  constexpr std::uint64_t kBefore = 5000;
  constexpr std::uint64_t kAfter = 300;
  for (std::uint64_t limit = 1; limit <= kBefore; ++limit)
    ASSERT_TRUE(wendrill_core::set_job_speed_limit(engine, busy, limit));
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(wendrill_core::cancel_job(engine, jobs[i].id));
  for (std::uint64_t limit = kBefore + 1; limit <= kBefore + kAfter; ++limit)
    ASSERT_TRUE(wendrill_core::set_job_speed_limit(engine, busy, limit));

  std::map<std::string, std::string> status;
  std::uint64_t busy_limit = 0;
  std::uint64_t busy_frames = 0;
  auto all_seen = [&] {
    for (int i = 0; i < 5; ++i)
      if (status[jobs[i].id.to_string()] != "cancelled") return false;
    return busy_limit == kBefore + kAfter;
  };
  while (!all_seen()) {
    const std::string text = read_text_frame(*ws);
    ASSERT_FALSE(text.empty()) << "the stream stopped after " << busy_frames << " frames of the busy job";
    const auto frame = nlohmann::json::parse(text);
    const std::string id = frame.value("id", "");
    status[id] = frame.value("status", "");
    if (id == busy.to_string()) {
      ++busy_frames;
      busy_limit = frame["speed_limit_bps"].is_null() ? 0 : frame["speed_limit_bps"].get<std::uint64_t>();
    }
  }
  EXPECT_LT(busy_frames, kBefore + kAfter) << "the client never fell behind";
}

}  // namespace
}  // namespace wendrill

namespace wendrill {
namespace {

// The address text from WENDRILL_BIND's value: the default only when unset or not UTF-8;
// any other value, an empty one included, is taken as it is (and parsed or refused later).
TEST(ApiServerTask, BindAddressDefault) {
  struct Case {
    const char* env;
    std::string text;
  };
  const std::vector<Case> cases = {
      {nullptr, "127.0.0.1:4173"},  {"\xff\xfe:4173", "127.0.0.1:4173"},  {"", ""},
      {"[::1]:5000", "[::1]:5000"}, {"localhost:4173", "localhost:4173"},
  };
  for (const auto& c : cases) EXPECT_EQ(bind_address_text(c.env), c.text) << (c.env ? c.env : "(unset)");
  auto unset = parse_socket_address(bind_address_text(nullptr));
  ASSERT_TRUE(unset);
  EXPECT_EQ(endpoint_text(*unset), "127.0.0.1:4173");
  EXPECT_TRUE(is_loopback(*unset));
}

// The task's start: WENDRILL_BIND read, announced, bound, or given up with a WARN.
TEST(ApiServerTask, BindAddressFromTheEnvironment) {
  ApiHost host;
  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(32);
  wendrill_core::logger("wendrill")->sinks().push_back(sink);
  // What each start told before serving: where it listens, or none.
  std::mutex told_mutex;
  std::vector<std::optional<ApiListening>> told;
  auto run = [&](const char* bind) {
    ::setenv("WENDRILL_BIND", bind, 1);
    auto opened = [&](std::optional<ApiListening> where) {
      std::lock_guard lock(told_mutex);
      told.push_back(std::move(where));
    };
    return asio::co_spawn(host.harness().runtime().io(), run_api_server(host.state(), opened), asio::use_future);
  };
  auto last_told = [&]() -> std::optional<std::optional<ApiListening>> {
    std::lock_guard lock(told_mutex);
    if (told.empty()) return std::nullopt;
    return told.back();
  };
  auto joined = [&] {
    std::string all;
    for (const auto& line : sink->last_formatted()) all += line;
    return all;
  };
  for (const char* invalid : {"localhost:4173", "", "127.0.0.1", "[::1]4173", "127.0.0.1:70000"}) {
    SCOPED_TRACE(invalid);
    EXPECT_EQ(run(invalid).wait_for(5s), std::future_status::ready);
  }
  EXPECT_NE(joined().find("invalid WENDRILL_BIND error="), std::string::npos);
  EXPECT_EQ(joined().find("extension capture API listening"), std::string::npos);
  {
    std::lock_guard lock(told_mutex);
    ASSERT_EQ(told.size(), 5u);
    for (const auto& t : told) EXPECT_FALSE(t.has_value()) << "an invalid address serves no API";
  }

  // The port of the test host is taken: announced, then given up.
  const std::string taken = "127.0.0.1:" + std::to_string(host.port());
  EXPECT_EQ(run(taken.c_str()).wait_for(5s), std::future_status::ready);
  EXPECT_NE(joined().find("extension capture API listening (localhost) addr=" + taken), std::string::npos);
  EXPECT_NE(joined().find("could not bind extension API error="), std::string::npos);
  ASSERT_TRUE(last_told().has_value());
  EXPECT_FALSE(last_told()->has_value()) << "a failed bind serves no API";

  // Port 0: the port the system gave is the one told, and it serves.
  auto any_port = run("127.0.0.1:0");
  ASSERT_TRUE(wendrill_test::eventually([&] { return last_told() && last_told()->has_value(); }, 5s));
  const ApiListening given = **last_told();
  EXPECT_TRUE(given.loopback);
  ASSERT_EQ(given.address.rfind("127.0.0.1:", 0), 0u) << given.address;
  const int given_port = std::stoi(given.address.substr(10));
  EXPECT_GT(given_port, 0);
  EXPECT_EQ(
      raw_request(static_cast<std::uint16_t>(given_port), "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n").status,
      200);

  // A free port on every interface: served, with the network WARN.
  const std::uint16_t port = wendrill_test::free_tcp_port("0.0.0.0");
  auto serving = run(("0.0.0.0:" + std::to_string(port)).c_str());
  EXPECT_EQ(serving.wait_for(300ms), std::future_status::timeout);
  EXPECT_NE(joined().find("reachable from the network"), std::string::npos);
  ASSERT_TRUE(last_told() && last_told()->has_value());
  EXPECT_EQ((*last_told())->address, "0.0.0.0:" + std::to_string(port));
  EXPECT_FALSE((*last_told())->loopback);
  EXPECT_EQ(raw_request(port, "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n").status, 200);
}

}  // namespace
}  // namespace wendrill

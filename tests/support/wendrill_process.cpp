/*
 * Starts the wendrill binary with an environment built from the options, then drives it through
 * its log files and its HTTP API. The constructor settles the port and file names first, because
 * the environment and each later request rely on them. The API helpers all go through request(),
 * which opens with a hand-written HTTP/1.1 header, and the waits repeat a log read or a request
 * until it holds or the limit passes. Nothing here waits for the API to come up on its own, so a
 * test calls serving() or window_serving() before it asks for jobs.
 */
#include "support/wendrill_process.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace wendrill_test {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

WendrillProcess::WendrillProcess(WendrillOptions options) : options_(std::move(options)) {
  port_ = options_.port ? options_.port : free_tcp_port();
  // Counts the processes made by this test binary, so two that share a home write to
  // wendrill-1.out and wendrill-2.out instead of the same file. The counter has no lock and relies
  // on construction from one thread.
  static int serial = 0;
  const std::string n = std::to_string(++serial);
  out_ = options_.home / ("wendrill-" + n + ".out");
  err_ = options_.home / ("wendrill-" + n + ".err");

  run_.output_file = out_;
  run_.error_file = err_;
  run_.env = {
      {"HOME", options_.home.string()},
      {"WENDRILL_DATA_DIR", data_dir().string()},
      {"WENDRILL_DOWNLOAD_DIR", download_dir().string()},
      {"WENDRILL_BIND", "127.0.0.1:" + std::to_string(port_)},
      {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent"},
      {"NO_COLOR", "1"},
      // Mesa keeps allocations until its driver unloads; the process ends by _Exit anyway.
      {"ASAN_OPTIONS", "detect_leaks=0"},
      {"WAYLAND_DISPLAY", std::nullopt},
      {"DISPLAY", options_.display.empty() ? std::nullopt : std::optional<std::string>(options_.display)},
  };
  // Applied last, so a caller's entry replaces a default of the same name.
  for (const auto& [k, v] : options_.env) run_.env[k] = v;

  std::vector<std::string> args;
  // Only root needs the setpriv prefix; for other users the binary is the whole command.
  if (options_.without_root_override && ::geteuid() == 0) {
    // Root writes read-only files through its capabilities; the user's program would not.
    args = {"/usr/bin/setpriv", "--bounding-set=-all", "--inh-caps=-all"};
  }
  args.push_back(WENDRILL_BINARY);
  process_ = start_process(args, run_);
}

WendrillProcess::~WendrillProcess() { process_.stop(SIGKILL); }

std::string WendrillProcess::out() const { return read_file(out_); }
std::string WendrillProcess::err() const { return read_file(err_); }

bool WendrillProcess::wait_for_log(std::string_view text, std::chrono::milliseconds limit) const {
  return eventually(
      [&] {
        // The whole file is read again on each try, so text logged before the call counts too.
        if (out().find(text) != std::string::npos) return true;
        return false;
      },
      limit);
}

std::optional<int> WendrillProcess::wait_exit(std::chrono::milliseconds limit) {
  // A process that never started gives none, the same answer as a missed deadline.
  if (!process_.started()) return std::nullopt;
  return process_.wait_for_exit(limit);
}

void WendrillProcess::signal(int signo) { process_.signal(signo); }

bool WendrillProcess::kill(std::chrono::milliseconds limit) {
  process_.signal(SIGKILL);
  return wait_exit(limit).has_value();
}

StartedProcess WendrillProcess::start_another(const std::vector<std::string>& args) const {
  std::vector<std::string> argv{WENDRILL_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  ProcessOptions run = run_;
  // Cleared so the second instance does not write into the files that out(), err() and
  // wait_for_log() read for the first. The rest of the environment, port and data folder included,
  // stays shared.
  run.output_file.clear();
  run.error_file.clear();
  return start_process(argv, run);
}

RawResponse WendrillProcess::request(std::string_view method, std::string_view path, std::string_view json) const {
  std::string req = std::string(method) + " " + std::string(path) +
                    " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\nConnection: close\r\n";
  if (!json.empty()) {
    req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(json.size()) + "\r\n";
  } else if (method == "POST" || method == "PUT") {
    // Tells the server that no body follows; GET and other methods go without the header.
    req += "Content-Length: 0\r\n";
  }
  req += "\r\n";
  req += json;
  return raw_request(port_, req);
}

bool WendrillProcess::serving(std::chrono::milliseconds limit) const {
  return eventually([&] { return request("GET", "/api/health").status == 200; }, limit);
}

bool WendrillProcess::window_serving(std::chrono::milliseconds limit) const {
  // Each wait has the full limit, so the default of 60 s can add up to 120 s. The API is not asked
  // when the log text never came.
  return wait_for_log("starting native Windows UI", limit) && serving(limit);
}

nlohmann::json WendrillProcess::job(std::string_view id) const {
  const auto r = request("GET", "/api/downloads/" + std::string(id));
  // With exceptions off, a malformed body gives a discarded value, which is not an object, so
  // callers can test is_object() for both failures.
  return r.status == 200 ? nlohmann::json::parse(r.body, nullptr, false) : nlohmann::json();
}

nlohmann::json WendrillProcess::wait_for_job(std::string_view id,
                                             const std::function<bool(const nlohmann::json&)>& holds,
                                             std::chrono::milliseconds limit) const {
  nlohmann::json last;
  eventually(
      [&] {
        last = job(id);
        // `holds` sees only objects, so it need not handle a failed request or a malformed reply.
        return last.is_object() && holds(last);
      },
      limit);
  return last;
}

nlohmann::json WendrillProcess::wait_for_end(std::string_view id, std::chrono::milliseconds limit) const {
  return wait_for_job(id, job_ended, limit);
}

std::string WendrillProcess::add(const std::string& url, nlohmann::json more) const {
  // Replaces any "url" already in `more`, which has to be an object or null for this assignment.
  more["url"] = url;
  const auto r = request("POST", "/api/downloads", more.dump());
  // EXPECT records the failure and carries on, so the empty id has to be returned separately
  // below.
  EXPECT_EQ(r.status, 200) << r.body;
  if (r.status != 200) return {};
  return nlohmann::json::parse(r.body).at("id").get<std::string>();
}

std::set<std::string> WendrillProcess::listed_ids() const {
  std::set<std::string> ids;
  const auto listed = nlohmann::json::parse(request("GET", "/api/downloads").body, nullptr, false);
  if (!listed.is_array()) return ids;
  for (const auto& j : listed) ids.insert(j.at("id").get<std::string>());
  return ids;
}

bool job_ended(const nlohmann::json& job) {
  if (!job.is_object()) return false;
  const std::string status = job.value("status", "");
  return status == "completed" || status == "failed";
}

std::string unreachable_url(std::string_view name) { return "http://127.0.0.1:9/" + std::string(name) + ".bin"; }

std::vector<fs::path> set_aside_in(const fs::path& data) {
  std::vector<fs::path> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(data, ec)) {
    const std::string name = entry.path().filename().string();
    // SQLite keeps -wal and -shm files beside a database; they share its prefix and are skipped,
    // so each database counts once. A folder that cannot be opened gives an empty list.
    if (name.starts_with("wendrill.db.broken-") && !name.ends_with("-wal") && !name.ends_with("-shm")) {
      found.push_back(entry.path());
    }
  }
  return found;
}

}  // namespace wendrill_test

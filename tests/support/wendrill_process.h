#pragma once
// The real wendrill binary as a child of a test: its own environment (private data and
// download folders, a free API port, a loopback update address), its output in files,
// waits with deadlines, and always stopped and reaped when the object goes. Beside it, what
// the end-to-end tests ask of it through its API (a job, an add, a wait on a job's state),
// so each test file does not write its own. All of it is called from the test's thread.
#include <sys/types.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/eventually.h"
#include "support/process_run.h"
#include "support/raw_http.h"

namespace wendrill_test {

struct WendrillOptions {
  std::filesystem::path home;                   // HOME, data and download folders below it
  std::string display;                          // DISPLAY; empty: none
  std::uint16_t port = 0;                       // the API's port; 0: a free one
  bool without_root_override = false;           // run without the capabilities that let root write anything
  std::map<std::string, std::string> env = {};  // more variables, or overrides
};

class WendrillProcess {
 public:
  explicit WendrillProcess(WendrillOptions options);
  ~WendrillProcess();  // SIGKILL to its group when still running, then reaped
  WendrillProcess(const WendrillProcess&) = delete;
  WendrillProcess& operator=(const WendrillProcess&) = delete;

  bool started() const { return process_.started(); }
  pid_t pid() const { return process_.pid(); }
  std::uint16_t port() const { return port_; }
  std::filesystem::path data_dir() const { return options_.home / "data"; }
  std::filesystem::path download_dir() const { return options_.home / "dl"; }

  std::string out() const;  // standard output (the log) so far
  std::string err() const;
  // Waits until the log holds `text`; false at the deadline or when the program ended.
  bool wait_for_log(std::string_view text, std::chrono::milliseconds limit) const;
  // Waits for the end; the exit code, -1 for a signal, none at the deadline.
  std::optional<int> wait_exit(std::chrono::milliseconds limit);
  void signal(int signo);
  // SIGKILL, as a crash ends it; true once it has ended within `limit`.
  bool kill(std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Another instance of the program with the same environment, e.g. a download window.
  StartedProcess start_another(const std::vector<std::string>& args) const;

  // One request to the API with a JSON body (empty: none).
  RawResponse request(std::string_view method, std::string_view path, std::string_view json = {}) const;

  // Waits until the API answers; false at the deadline.
  bool serving(std::chrono::milliseconds limit = std::chrono::seconds(60)) const;
  // Waits until the log says the window is starting, then until the API answers (each
  // within `limit`): the program is up as a user sees it.
  bool window_serving(std::chrono::milliseconds limit = std::chrono::seconds(60)) const;
  // The job as the API lists it; null when it does not answer 200.
  nlohmann::json job(std::string_view id) const;
  // Waits until `holds` is true of the job; its last state either way (null when never read).
  nlohmann::json wait_for_job(std::string_view id, const std::function<bool(const nlohmann::json&)>& holds,
                              std::chrono::milliseconds limit) const;
  // Waits until the job has completed or failed; its last state either way.
  nlohmann::json wait_for_end(std::string_view id, std::chrono::milliseconds limit) const;
  // Adds a download of `url` with the body's other fields from `more`; its id. The test
  // fails, and the id is empty, when the add is not answered 200.
  std::string add(const std::string& url, nlohmann::json more = nlohmann::json::object()) const;
  // The ids of the jobs the API lists.
  std::set<std::string> listed_ids() const;

 private:
  WendrillOptions options_;
  std::uint16_t port_ = 0;
  std::filesystem::path out_, err_;
  ProcessOptions run_;
  StartedProcess process_;
};

// Whether a job as the API lists it has completed or failed.
bool job_ended(const nlohmann::json& job);

// A link that fails at once: nothing listens on port 9 of loopback.
std::string unreachable_url(std::string_view name);

// The database files the program set aside in its data folder (not their logs).
std::vector<std::filesystem::path> set_aside_in(const std::filesystem::path& data);

}  // namespace wendrill_test

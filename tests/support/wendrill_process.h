#pragma once
// The real wendrill binary as a child of a test: its own environment (private data and
// download folders, a free API port, a loopback update address), its output in files,
// waits with deadlines, and always stopped and reaped when the object goes.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/process_run.h"
#include "support/raw_http.h"
#include "support/eventually.h"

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
  // Another instance of the program with the same environment, e.g. a download window.
  StartedProcess start_another(const std::vector<std::string>& args) const;

  // One request to the API with a JSON body (empty: none).
  RawResponse request(std::string_view method, std::string_view path, std::string_view json = {}) const;

 private:
  WendrillOptions options_;
  std::uint16_t port_ = 0;
  std::filesystem::path out_, err_;
  ProcessOptions run_;
  StartedProcess process_;
};

}  // namespace wendrill_test

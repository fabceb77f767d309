#pragma once
// An nginx instance owned by one test: its config, logs and pid live in a private
// temporary folder, it serves a given root on a free 127.0.0.1 port and is stopped at
// destruction (and sent SIGTERM should the thread that started it end first: start it
// from the test's own thread). Tests start it with start_nginx.
//
// Locations: "/" serves the root (byte ranges on, as nginx does for static files);
// "/slow/" serves the same files with `limit_rate` applied.
// The access log holds one line per request: $remote_addr "$request" "$http_range"
// $status $body_bytes_sent $connection.
//
// With `tls` set the server speaks HTTPS only (HTTP/2 offered unless turned off), and
// url() gives https links; clients trust the certificate through the test CA's file.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/process_run.h"
#include "support/temp_dir.h"

namespace wendrill_test {

struct NginxTls {
  std::filesystem::path cert;  // PEM
  std::filesystem::path key;
  bool http2 = true;  // offered in the handshake; false: HTTP/1.1 only
};

struct NginxOptions {
  std::filesystem::path root{};  // empty: an empty "www" folder in the fixture's folder
  std::string listen_address = "127.0.0.1";
  std::uint64_t limit_rate_bps = 64 * 1024;  // for "/slow/"
  bool master_process = false;
  std::string extra_http{};    // appended inside http { }
  std::string extra_server{};  // appended inside server { }
  std::optional<NginxTls> tls{};
};

struct NginxLogEntry {
  std::string remote_addr;
  std::string request_line;  // e.g. GET /a.bin HTTP/1.1 (HTTP/2.0 over HTTP/2)
  std::string range;         // the Range header, "-" when absent
  int status = 0;
  std::uint64_t body_bytes = 0;
  std::uint64_t connection = 0;  // nginx's serial number of the TCP connection
};

class NginxServer {
 public:
  static constexpr const char* kBinary = "/usr/sbin/nginx";
  static bool available();

  // Starts nginx and waits until it accepts connections; on failure returns null and
  // puts the reason (with the error log) into *error.
  static std::unique_ptr<NginxServer> start(NginxOptions options, std::string* error);
  ~NginxServer();
  NginxServer(const NginxServer&) = delete;
  NginxServer& operator=(const NginxServer&) = delete;

  std::uint16_t port() const { return port_; }
  const std::filesystem::path& root() const { return root_; }
  const std::filesystem::path& folder() const { return dir_.path(); }
  std::string url(std::string_view path = "/") const;

  std::vector<NginxLogEntry> access_log() const;
  // nginx writes a line when a request ends; waits until n lines are there.
  bool wait_for_log_entries(std::size_t n, std::chrono::milliseconds timeout) const;
  std::string error_log() const;

 private:
  NginxServer() = default;
  void stop();

  TempDir dir_{"wendrill-nginx"};
  std::filesystem::path root_;
  std::string address_;
  std::string scheme_ = "http";
  std::uint16_t port_ = 0;
  StartedProcess process_;
};

// For tests: starts nginx, failing the running test with the reason when it does not come
// up; after WENDRILL_REQUIRE_NGINX(), ASSERT_TRUE on the result is all a test needs.
std::unique_ptr<NginxServer> start_nginx(NginxOptions options = {});

}  // namespace wendrill_test

// Skips the current test when nginx is not installed.
#define WENDRILL_REQUIRE_NGINX()                                                              \
  do {                                                                                        \
    if (!::wendrill_test::NginxServer::available())                                           \
      GTEST_SKIP() << "nginx is not installed at /usr/sbin/nginx (scripts/setup.sh installs " \
                      "nginx-light); skipping a test that needs it";                          \
  } while (0)

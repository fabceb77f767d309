#pragma once
// An apache instance owned by one test, run in the foreground with a config of its own in
// a private temporary folder (no system config, no service): it serves a given root on a
// free 127.0.0.1 port, over HTTPS when a certificate is given, and is stopped at
// destruction. Its workers run as "nobody" when the test runs as root, so the root is
// made readable to all.
//
// The event MPM with one process; `extra` lines go at the end of the config (e.g.
// "MaxRequestWorkers 4", "KeepAliveTimeout 1").
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "support/process_run.h"
#include "support/temp_dir.h"

namespace wendrill_test {

struct ApacheTls {
  std::filesystem::path cert;  // PEM
  std::filesystem::path key;
};

struct ApacheOptions {
  std::filesystem::path root;
  std::optional<ApacheTls> tls{};
  std::string extra{};
};

class ApacheServer {
 public:
  static constexpr const char* kBinary = "/usr/sbin/apache2";
  static constexpr const char* kModules = "/usr/lib/apache2/modules";
  static bool available();

  // Starts apache and waits until it accepts connections; on failure returns null and
  // puts the reason (with the error log) into *error.
  static std::unique_ptr<ApacheServer> start(ApacheOptions options, std::string* error);
  ~ApacheServer();
  ApacheServer(const ApacheServer&) = delete;
  ApacheServer& operator=(const ApacheServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url(std::string_view path = "/") const;
  std::string error_log() const;

 private:
  ApacheServer() = default;

  TempDir dir_{"wendrill-apache"};
  std::string scheme_ = "http";
  std::uint16_t port_ = 0;
  StartedProcess process_;
};

}  // namespace wendrill_test

// Skips the current test when apache is not installed.
#define WENDRILL_REQUIRE_APACHE()                                                                \
  do {                                                                                           \
    if (!::wendrill_test::ApacheServer::available())                                             \
      GTEST_SKIP() << "apache is not installed at /usr/sbin/apache2 (scripts/setup.sh installs " \
                      "apache2-bin); skipping a test that needs it";                             \
  } while (0)

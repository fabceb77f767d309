/*
 * Writes a self-contained apache config into a private folder, starts the server in the foreground
 * and hands it over once its port accepts connections. A start that fails because the port was
 * taken is repeated with a new port and a rewritten config; other failures end the attempt with
 * the logs in the error text. The folder holds the config, pid file and logs, so it has to outlive
 * the process.
 */
#include "support/apache_fixture.h"

#include <signal.h>
#include <unistd.h>

#include <sstream>
#include <thread>

#include "support/tcp_sockets.h"

namespace wendrill_test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Quotes keep a path with spaces a single config argument.
std::string quoted(const fs::path& p) { return "\"" + p.string() + "\""; }

std::string config_text(const ApacheOptions& o, const fs::path& dir, std::uint16_t port) {
  const std::string modules = ApacheServer::kModules;
  std::ostringstream c;
  // The explicit "https" is needed with TLS because apache assumes that protocol only on port 443.
  c << "ServerRoot " << quoted(dir) << "\n"
    << "DefaultRuntimeDir " << quoted(dir) << "\n"
    << "PidFile " << quoted(dir / "apache.pid") << "\n"
    << "ServerName 127.0.0.1\n"
    << "Listen 127.0.0.1:" << port << (o.tls ? " https" : "") << "\n"
    << "LoadModule mpm_event_module " << modules << "/mod_mpm_event.so\n"
    << "LoadModule authz_core_module " << modules << "/mod_authz_core.so\n";
  if (o.tls) c << "LoadModule ssl_module " << modules << "/mod_ssl.so\n";
  // Only root can switch users, so the lines are left out for anyone else.
  if (::geteuid() == 0) c << "User nobody\nGroup nogroup\n";
  // The numbers belong together: 1 process with 8 threads gives the 8 request workers.
  c << "ServerLimit 1\nStartServers 1\nThreadsPerChild 8\nMaxRequestWorkers 8\n"
    << "ErrorLog " << quoted(dir / "error.log") << "\n"
    << "LogLevel warn\n"
    << "DocumentRoot " << quoted(o.root) << "\n"
    << "<Directory " << quoted(o.root) << ">\n  Require all granted\n</Directory>\n";
  if (o.tls) {
    c << "SSLEngine on\n"
      << "SSLCertificateFile " << quoted(o.tls->cert) << "\n"
      << "SSLCertificateKeyFile " << quoted(o.tls->key) << "\n";
  }
  // Comes last so that a single-valued directive given here replaces the one above.
  c << o.extra << "\n";
  return c.str();
}

}  // namespace

bool ApacheServer::available() { return ::access(kBinary, X_OK) == 0; }

std::unique_ptr<ApacheServer> ApacheServer::start(ApacheOptions options, std::string* error) {
  // The constructor is private, which rules out std::make_unique.
  std::unique_ptr<ApacheServer> s(new ApacheServer());
  if (options.tls) s->scheme_ = "https";
  std::error_code ec;
  // Its workers may run as another user.
  for (const fs::path& p : {s->dir_.path(), options.root}) {
    // Replaces the mode with 0755 on the two folders themselves, not on what they contain.
    fs::permissions(p,
                    fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                        fs::perms::others_exec,
                    ec);
  }
  const fs::path conf = s->dir_ / "apache.conf";
  // Reads the logs at the moment of the call, so it must run before the server object and its
  // folder go away.
  auto set_error = [&](const std::string& why) {
    if (error) *error = why + "\n--- error log ---\n" + s->error_log() + read_file(s->dir_ / "stderr.log");
  };

  // A free port may be taken by a parallel test before apache binds it: try a few.
  for (int attempt = 0; attempt < 5; ++attempt) {
    s->port_ = free_tcp_port();
    write_file(conf, config_text(options, s->dir_.path(), s->port_));
    // An old log would make the search below blame a port clash from an earlier attempt.
    fs::remove(s->dir_ / "error.log", ec);
    ProcessOptions run;
    run.output_file = s->dir_ / "stderr.log";
    s->process_ = start_process({kBinary, "-f", conf.string(), "-DFOREGROUND"}, run);
    if (!s->process_.started()) {
      set_error("could not start " + std::string(kBinary) + ": " + s->process_.error());
      return nullptr;
    }
    // Up once it accepts connections, or gone when it could not bind.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    bool exited = false;
    while (std::chrono::steady_clock::now() < deadline) {
      if (accepts_connections("127.0.0.1", s->port_)) return s;
      if (!s->process_.alive()) {
        exited = true;
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
    if (!exited) {
      set_error("apache did not answer within 30 s");
      s->process_.stop(SIGTERM, 10s);
      return nullptr;
    }
    s->process_ = StartedProcess();
    // Only a port clash is worth another round; a bad config would fail on every port.
    if ((s->error_log() + read_file(s->dir_ / "stderr.log")).find("Address already in use") == std::string::npos) {
      set_error("apache exited at start");
      return nullptr;
    }
  }
  set_error("apache found no free port");
  return nullptr;
}

// Runs before the members are destroyed, so the folder still exists while apache shuts down.
ApacheServer::~ApacheServer() { process_.stop(SIGTERM, 10s); }

std::string ApacheServer::url(std::string_view path) const {
  return scheme_ + "://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::string ApacheServer::error_log() const { return read_file(dir_ / "error.log"); }

}  // namespace wendrill_test

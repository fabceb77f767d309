/*
 * Writes an nginx configuration into a private folder, runs nginx on it and reads its logs back.
 * start() picks a port, writes the configuration, launches the process and polls the port until
 * nginx answers or exits; a lost port race leads to another attempt. access_log() and error_log()
 * read their files afresh on each call, so wait_for_log_entries() can simply poll. The log_format
 * line and the parser in access_log() must change together.
 */
#include "support/nginx_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "support/tcp_sockets.h"

namespace wendrill_test {
namespace {

using namespace std::chrono_literals;

// The temp-path directives of the modules this nginx build has.
std::string temp_path_directives(const std::filesystem::path& dir) {
  // Static, so nginx -V runs once per test process however many servers are started.
  static const std::string version_text = [] {
    auto r = run_process({NginxServer::kBinary, "-V"}, 10s);
    return r.out + r.err;  // nginx -V writes to standard error
  }();
  // All temp paths go below the fixture's folder, so nginx does not need write access to its
  // built-in locations.
  auto tmp = (dir / "tmp").string();
  std::string s = "  client_body_temp_path \"" + tmp + "/body\";\n";
  for (const char* m : {"proxy", "fastcgi", "uwsgi", "scgi"}) {
    // nginx refuses a configuration with a directive it does not know, so the path of a module
    // built out must be left out.
    if (version_text.find(std::string("--without-http_") + m + "_module") != std::string::npos) continue;
    s += std::string("  ") + m + "_temp_path \"" + tmp + "/" + m + "\";\n";
  }
  return s;
}

// Quotes let a path with spaces stay one configuration argument; a quote inside the path is not
// escaped.
std::string quoted(const std::filesystem::path& p) { return "\"" + p.string() + "\""; }

std::string config_text(const NginxOptions& o, const std::filesystem::path& dir, const std::filesystem::path& root,
                        std::uint16_t port) {
  std::ostringstream c;
  // With "daemon off" nginx stays the very process that start_process launched, so its pid can be
  // watched, signalled and reaped.
  c << "daemon off;\n"
    << "master_process " << (o.master_process ? "on" : "off") << ";\n"
    << "worker_processes 1;\n"
    << "pid " << quoted(dir / "nginx.pid") << ";\n"
    << "error_log " << quoted(dir / "error.log") << " info;\n";
  if (::geteuid() == 0) {
    // Workers would drop to "nobody", who cannot read a private temp folder.
    passwd* pw = ::getpwuid(0);
    c << "user " << (pw ? pw->pw_name : "root") << ";\n";
  }
  c << "events { worker_connections 256; }\n"
    << "http {\n"
    << "  types {\n"
    << "    text/html html htm;\n"
    << "    text/plain txt;\n"
    << "    application/json json;\n"
    << "    application/zip zip;\n"
    << "    application/pdf pdf;\n"
    << "    application/octet-stream bin iso exe key;\n"
    << "    image/png png;\n"
    << "    image/jpeg jpg jpeg;\n"
    << "    video/mp4 mp4 m4s;\n"
    << "    audio/mp4 m4a;\n"
    << "    audio/aac aac;\n"
    << "    application/vnd.apple.mpegurl m3u8;\n"
    << "    video/mp2t ts;\n"
    << "  }\n"
    << "  default_type application/octet-stream;\n"
    << "  log_format wendrill '$remote_addr \"$request\" \"$http_range\" $status $body_bytes_sent $connection';\n"
    << "  access_log " << quoted(dir / "access.log") << " wendrill;\n"
    << temp_path_directives(dir) << "  sendfile on;\n"
    << "  keepalive_timeout 30s;\n"
    << "  server {\n"
    << "    listen " << o.listen_address << ":" << port << (o.tls ? (o.tls->http2 ? " ssl http2" : " ssl") : "")
    << ";\n";
  if (o.tls) {
    c << "    ssl_certificate " << quoted(o.tls->cert) << ";\n"
      << "    ssl_certificate_key " << quoted(o.tls->key) << ";\n";
  }
  // The alias ends in a slash as its location does: /slow/a.bin maps to a.bin in the root.
  // extra_server lands inside the server block, extra_http after it but still inside http.
  c << "    server_name localhost;\n"
    << "    root " << quoted(root) << ";\n"
    << "    location / { }\n"
    << "    location /slow/ {\n"
    << "      alias " << quoted(root.string() + "/") << ";\n"
    << "      limit_rate " << o.limit_rate_bps << ";\n"
    << "    }\n"
    << o.extra_server << "\n"
    << "  }\n"
    << o.extra_http << "\n"
    << "}\n";
  return c.str();
}

}  // namespace

bool NginxServer::available() { return ::access(kBinary, X_OK) == 0; }

// Returns the server once its port accepts a connection, or null with the reason in *error when
// error is not null. Only a bind conflict is retried; a failed launch, a timeout or another early
// exit ends the attempts.
std::unique_ptr<NginxServer> NginxServer::start(NginxOptions options, std::string* error) {
  std::unique_ptr<NginxServer> s(new NginxServer());
  s->address_ = options.listen_address;
  if (options.tls) s->scheme_ = "https";
  // A root given by the caller is used as it is; otherwise an empty www folder is made beside the
  // logs.
  s->root_ = options.root.empty() ? s->folder() / "www" : options.root;
  std::error_code ec;
  std::filesystem::create_directories(s->root_, ec);
  std::filesystem::create_directories(s->folder() / "tmp", ec);
  auto conf = s->folder() / "nginx.conf";
  // Reads the logs at the moment of failure, so it must be called while `s` still owns its folder.
  auto set_error = [&](const std::string& why) {
    if (error) *error = why + "\n--- error log ---\n" + s->error_log() + read_file(s->folder() / "stderr.log");
  };

  // A free port may be taken by a parallel test before nginx binds it: try a few.
  for (int attempt = 0; attempt < 5; ++attempt) {
    s->port_ = free_tcp_port(s->address_);
    // The configuration is rewritten on each attempt because it contains the port.
    write_file(conf, config_text(options, s->folder(), s->root_, s->port_));
    // The last attempt's log must go, or its "Address already in use" would be found again below
    // and a different failure would be taken for a port conflict.
    std::filesystem::remove(s->folder() / "error.log", ec);
    ProcessOptions run;
    run.output_file = s->folder() / "stderr.log";
    // -e names the error log for messages that come before the configuration has been read.
    s->process_ = start_process(
        {kBinary, "-p", s->folder().string() + "/", "-e", (s->folder() / "error.log").string(), "-c", conf.string()},
        run);
    if (!s->process_.started()) {
      set_error("could not start " + std::string(kBinary) + ": " + s->process_.error());
      return nullptr;
    }
    // Up once it accepts connections, or gone when it could not bind.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    bool exited = false;
    while (std::chrono::steady_clock::now() < deadline) {
      if (accepts_connections(s->address_, s->port_)) return s;
      // alive() also reaps the child, so an nginx that could not start is noticed within about 20
      // ms instead of after the full 30 s.
      if (!s->process_.alive()) {
        exited = true;
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
    // Still running but silent: the reason is recorded first, then the process is stopped.
    if (!exited) {
      set_error("nginx did not answer within 30 s");
      s->stop();
      return nullptr;
    }
    // Assigning an empty process runs stop() on the old one, which kills whatever is left of its
    // group before the next attempt.
    s->process_ = StartedProcess();
    if (s->error_log().find("Address already in use") == std::string::npos) {
      set_error("nginx exited at start");
      return nullptr;
    }
  }
  set_error("nginx found no free port");
  return nullptr;
}

// Runs before the members are destroyed, so nginx has ended by the time dir_ goes.
NginxServer::~NginxServer() { stop(); }

// SIGTERM asks nginx for a fast shutdown; after 10 s without an exit the whole process group is
// killed.
void NginxServer::stop() { process_.stop(SIGTERM, 10s); }

std::string NginxServer::url(std::string_view path) const {
  return scheme_ + "://" + address_ + ":" + std::to_string(port_) + std::string(path);
}

// Parses one entry per complete line, in the order nginx wrote them; a missing or empty file
// should give an empty list.
std::vector<NginxLogEntry> NginxServer::access_log() const {
  std::vector<NginxLogEntry> out;
  std::istringstream in(read_file(folder() / "access.log"));
  std::string line;
  while (std::getline(in, line)) {
    // addr "request" "range" status bytes; nginx escapes quotes inside the fields.
    NginxLogEntry e;
    auto sp = line.find(' ');
    auto q1 = line.find('"');
    auto q2 = q1 == std::string::npos ? q1 : line.find('"', q1 + 1);
    auto q3 = q2 == std::string::npos ? q2 : line.find('"', q2 + 1);
    auto q4 = q3 == std::string::npos ? q3 : line.find('"', q3 + 1);
    // Checking q4 alone covers all four quotes.
    if (sp == std::string::npos || q4 == std::string::npos) continue;
    e.remote_addr = line.substr(0, sp);
    e.request_line = line.substr(q1 + 1, q2 - q1 - 1);
    e.range = line.substr(q3 + 1, q4 - q3 - 1);
    std::istringstream rest(line.substr(q4 + 1));
    rest >> e.status >> e.body_bytes >> e.connection;
    out.push_back(std::move(e));
  }
  return out;
}

// Looks at the log before the clock, so a zero timeout still gets one check. True means at least n
// entries, not exactly n.
bool NginxServer::wait_for_log_entries(std::size_t n, std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (access_log().size() >= n) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
}

std::string NginxServer::error_log() const { return read_file(folder() / "error.log"); }

std::unique_ptr<NginxServer> start_nginx(NginxOptions options) {
  std::string error;
  auto server = NginxServer::start(std::move(options), &error);
  // ADD_FAILURE marks the test failed but does not leave it, so the caller still gets null and
  // must check for it.
  if (!server) ADD_FAILURE() << "nginx did not start: " << error;
  return server;
}

}  // namespace wendrill_test

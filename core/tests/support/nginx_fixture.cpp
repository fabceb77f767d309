/*
 * Runs a real nginx as a child process for tests, each with its own folder for configuration, logs
 * and temp files. start() writes a configuration, spawns nginx and probes the port until it
 * answers, trying again with a new port when another process has taken the first. The log_format
 * in config_text() and the parser in access_log() are a pair: changing the fields of one breaks
 * the other. pid_ above zero means there is a child that still has to be reaped, and stop() relies
 * on that.
 */
#include "support/nginx_fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace wendrill_test {
namespace {

using namespace std::chrono_literals;

// Starts argv[0] with stdout and stderr going to `output`; no other descriptor is passed
// on, and the child is sent SIGTERM when the thread that started it ends, so a crashed
// test leaves no server behind.
pid_t spawn(const std::vector<std::string>& args, const std::filesystem::path& output) {
  // The argument array and the path string are built before fork(), because allocating in the
  // child could deadlock on a lock held by another thread of the test process.
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const std::string out = output.string();
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  // Only async-signal-safe calls from here on.
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  // If the parent died before prctl() took effect, no signal will come, so a changed parent pid
  // ends the child here.
  if (::getppid() != parent) ::_exit(127);
  int in = ::open("/dev/null", O_RDONLY);
  int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (in < 0 || fd < 0) ::_exit(127);
  ::dup2(in, 0);
  ::dup2(fd, 1);
  ::dup2(fd, 2);
  ::close_range(3, ~0U, 0);
  ::execv(argv[0], argv.data());
  ::_exit(127);
}

// Waits for the child until the deadline; true once it has been reaped.
bool reap(pid_t pid, std::chrono::milliseconds timeout, int* status = nullptr) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(pid, &st, WNOHANG);
    // ECHILD means there is no such child left to wait for, so it counts as reaped; *status is
    // then 0, as waitpid() filled in nothing.
    if (r == pid || (r < 0 && errno == ECHILD)) {
      if (status) *status = st;
      return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
}

bool accepts_connections(const std::string& address, std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  ::inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  ::close(fd);
  return ok;
}

// The temp-path directives of the modules this nginx build has.
std::string temp_path_directives(const std::filesystem::path& dir) {
  // Runs once per test process. nginx prints its -V text on stderr, which spawn() sends to the
  // file. On failure the text is empty, so no module counts as left out and all four directives
  // are written.
  static const std::string version_text = [] {
    TempDir tmp("wendrill-nginx-v");
    auto out = tmp / "v.txt";
    pid_t pid = spawn({NginxServer::kBinary, "-V"}, out);
    if (pid < 0 || !reap(pid, 10s)) {
      if (pid > 0) {
        ::kill(pid, SIGKILL);
        reap(pid, 2s);
      }
      return std::string();
    }
    return read_file(out);
  }();
  auto tmp = (dir / "tmp").string();
  std::string s = "  client_body_temp_path \"" + tmp + "/body\";\n";
  for (const char* m : {"proxy", "fastcgi", "uwsgi", "scgi"}) {
    // nginx rejects a configuration with a directive of a module it was built without. With
    // --without-http_uwsgi_module in the text, uwsgi_temp_path is skipped.
    if (version_text.find(std::string("--without-http_") + m + "_module") != std::string::npos) continue;
    s += std::string("  ") + m + "_temp_path \"" + tmp + "/" + m + "\";\n";
  }
  return s;
}

std::string quoted(const std::filesystem::path& p) { return "\"" + p.string() + "\""; }

std::string config_text(const NginxOptions& o, const std::filesystem::path& dir,
                        const std::filesystem::path& root, std::uint16_t port) {
  std::ostringstream c;
  // daemon off keeps nginx the direct child of the test, so the pid from spawn() is the one to
  // signal and reap.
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
  // /slow/ serves the same files as /, so /slow/data.bin is data.bin under the root, sent at
  // limit_rate bytes per second; 0 means no limit. extra_server lands inside the server block and
  // extra_http after it, at http level.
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
    << "  log_format wendrill '$remote_addr \"$request\" \"$http_range\" $status $body_bytes_sent';\n"
    << "  access_log " << quoted(dir / "access.log") << " wendrill;\n"
    << temp_path_directives(dir)
    << "  sendfile on;\n"
    << "  keepalive_timeout 30s;\n"
    << "  server {\n"
    << "    listen " << o.listen_address << ":" << port << ";\n"
    << "    server_name localhost;\n"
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

std::unique_ptr<NginxServer> NginxServer::start(NginxOptions options, std::string* error) {
  std::unique_ptr<NginxServer> s(new NginxServer());
  s->address_ = options.listen_address;
  s->root_ = options.root.empty() ? s->folder() / "www" : options.root;
  std::error_code ec;
  std::filesystem::create_directories(s->root_, ec);
  std::filesystem::create_directories(s->folder() / "tmp", ec);
  auto conf = s->folder() / "nginx.conf";
  auto set_error = [&](const std::string& why) {
    if (error) *error = why + "\n--- error log ---\n" + s->error_log() + read_file(s->folder() / "stderr.log");
  };

  // A free port may be taken by a parallel test before nginx binds it: try a few.
  for (int attempt = 0; attempt < 5; ++attempt) {
    s->port_ = free_tcp_port(s->address_);
    write_file(conf, config_text(options, s->folder(), s->root_, s->port_));
    // An old log would still hold the bind failure of the previous attempt and hide a different
    // cause in the check below.
    std::filesystem::remove(s->folder() / "error.log", ec);
    s->pid_ = spawn({kBinary, "-p", s->folder().string() + "/", "-e", (s->folder() / "error.log").string(),
                     "-c", conf.string()},
                    s->folder() / "stderr.log");
    if (s->pid_ < 0) {
      set_error("could not start " + std::string(kBinary));
      return nullptr;
    }
    auto deadline = std::chrono::steady_clock::now() + 10s;
    bool exited = false;
    while (std::chrono::steady_clock::now() < deadline) {
      // The probe connects and closes without sending a request, so it leaves no line in the
      // access log that tests count.
      if (accepts_connections(s->address_, s->port_)) return s;
      int st = 0;
      if (::waitpid(s->pid_, &st, WNOHANG) == s->pid_) {
        exited = true;
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
    if (!exited) {
      set_error("nginx did not answer within 10 s");
      s->stop();
      return nullptr;
    }
    // waitpid() above has already reaped this child; its pid may be reused, so stop() must not
    // signal it.
    s->pid_ = -1;
    // A taken port is worth another attempt; a bad configuration would fail the same way again.
    if (s->error_log().find("Address already in use") == std::string::npos) {
      set_error("nginx exited at start");
      return nullptr;
    }
  }
  set_error("nginx found no free port");
  return nullptr;
}

NginxServer::~NginxServer() { stop(); }

void NginxServer::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  if (!reap(pid_, 5s)) {
    ::kill(pid_, SIGKILL);
    reap(pid_, 5s);
  }
  pid_ = -1;
}

std::string NginxServer::url(std::string_view path) const {
  return "http://" + address_ + ":" + std::to_string(port_) + std::string(path);
}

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
    if (sp == std::string::npos || q4 == std::string::npos) continue;
    e.remote_addr = line.substr(0, sp);
    e.request_line = line.substr(q1 + 1, q2 - q1 - 1);
    e.range = line.substr(q3 + 1, q4 - q3 - 1);
    std::istringstream rest(line.substr(q4 + 1));
    rest >> e.status >> e.body_bytes;
    out.push_back(std::move(e));
  }
  return out;
}

// nginx writes the entry once the request is finished, which can be after the client has the whole
// body, so tests poll here before they read the log.
bool NginxServer::wait_for_log_entries(std::size_t n, std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (access_log().size() >= n) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
}

std::string NginxServer::error_log() const { return read_file(folder() / "error.log"); }

}  // namespace wendrill_test

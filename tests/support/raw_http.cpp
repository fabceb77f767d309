/*
 * Speaks HTTP/1.1 over one loopback socket. Received bytes gather in pending_, which fill()
 * extends by one recv at a time; read_response and read_bytes take what they need from its front
 * and leave the rest, so answers sent back to back can be read one after another. closed_by_peer
 * reads the socket directly, past that buffer, and drops what it gets, so it belongs after the
 * last read.
 */
#include "support/raw_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "base/ascii.h"

namespace wendrill_test {

std::optional<std::string> RawResponse::header(std::string_view name) const {
  const std::string lower = wendrill_core::to_lower_ascii(name);
  for (const auto& [k, v] : headers)
    if (k == lower) return v;
  return std::nullopt;
}

RawConnection::RawConnection(std::uint16_t port, std::chrono::milliseconds timeout) : timeout_(timeout) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

RawConnection::~RawConnection() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawConnection::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it SIGPIPE
    // would by default end the test program.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool RawConnection::fill() {
  pollfd p{fd_, POLLIN, 0};
  // The timeout covers one wait, not a whole answer: a server that trickles bytes restarts it with
  // each fill().
  int r = ::poll(&p, 1, static_cast<int>(timeout_.count()));
  if (r <= 0) return false;
  char buf[65536];
  ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  if (n <= 0) return false;
  pending_.append(buf, static_cast<std::size_t>(n));
  return true;
}

RawResponse RawConnection::read_response(bool head_request) {
  RawResponse res;
  std::size_t end;
  while ((end = pending_.find("\r\n\r\n")) == std::string::npos)
    if (!fill()) return res;
  std::string head = pending_.substr(0, end);
  pending_.erase(0, end + 4);
  std::size_t line_end = head.find("\r\n");
  std::string status_line = head.substr(0, line_end);
  auto sp = status_line.find(' ');
  if (sp == std::string::npos) return res;
  int status = std::atoi(status_line.c_str() + sp + 1);
  // An answer without header lines has no CRLF left in head; pos then starts at the end and the
  // loop is skipped.
  std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    auto next = head.find("\r\n", pos);
    if (next == std::string::npos) next = head.size();
    std::string line = head.substr(pos, next - pos);
    auto colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = wendrill_core::to_lower_ascii(std::string_view(line).substr(0, colon));
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      res.headers.emplace_back(name, value);
    }
    pos = next + 2;
  }
  std::size_t length = 0;
  if (auto cl = res.header("content-length")) length = std::strtoull(cl->c_str(), nullptr, 10);
  // These answers carry no body even when Content-Length names a size, so waiting for one would
  // only run into the timeout.
  if (head_request || status < 200 || status == 204 || status == 304) length = 0;
  while (pending_.size() < length)
    if (!fill()) return res;
  res.body = pending_.substr(0, length);
  pending_.erase(0, length);
  // Set last, so an answer cut short in its body still reports status 0, although its headers are
  // filled in.
  res.status = status;
  return res;
}

bool RawConnection::closed_by_peer(std::chrono::milliseconds wait) {
  auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r <= 0) return false;
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    // Zero is an orderly close; an error such as a reset counts as closed too.
    if (n <= 0) return true;
  }
}

std::string RawConnection::read_bytes(std::size_t n) {
  while (pending_.size() < n)
    if (!fill()) break;
  // Shorter than n when fill() gave up: the caller gets what had come by then.
  std::string out = pending_.substr(0, std::min(n, pending_.size()));
  pending_.erase(0, out.size());
  return out;
}

RawResponse raw_request(std::uint16_t port, std::string_view bytes, bool head_request) {
  RawConnection c(port);
  if (!c.connected() || !c.send(bytes)) return {};
  return c.read_response(head_request);
}

}  // namespace wendrill_test

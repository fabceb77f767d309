/*
 * Accepts connections on a loopback port and drains them without answering. One thread runs an
 * epoll loop over the listener, an eventfd and the clients; the destructor writes to the eventfd
 * to end the loop, joins the thread and only then closes those two descriptors. The client set
 * stays with that thread, and other threads see just the atomic counts.
 */
#include "support/silent_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <unordered_set>

namespace wendrill_test {

SilentServer::SilentServer() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  // Port 0 lets the kernel choose; getsockname below reads back which port it was.
  sa.sin_port = 0;
  ::inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
  socklen_t len = sizeof sa;
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::listen(listen_fd_, 1024) != 0 || ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    if (listen_fd_ >= 0) ::close(listen_fd_);
    throw std::runtime_error("the silent server cannot listen");
  }
  port_ = ntohs(sa.sin_port);
  stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // Started last, because run() uses both descriptors at once.
  thread_ = std::thread([this] { run(); });
}

SilentServer::~SilentServer() {
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto n = ::write(stop_fd_, &one, sizeof one);
  thread_.join();
  ::close(stop_fd_);
  ::close(listen_fd_);
}

std::string SilentServer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

void SilentServer::run() {
  const int ep = ::epoll_create1(EPOLL_CLOEXEC);
  auto watch = [ep](int fd) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
  };
  watch(listen_fd_);
  watch(stop_fd_);
  std::unordered_set<int> clients;
  bool stopping = false;
  while (!stopping) {
    epoll_event events[64];
    const int n = ::epoll_wait(ep, events, 64, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    for (int i = 0; i < n; ++i) {
      const int fd = events[i].data.fd;
      if (fd == stop_fd_) {
        // The rest of this batch of events is still handled before the loop sees the flag.
        stopping = true;
      } else if (fd == listen_fd_) {
        // Accepts until accept4 fails, which on a non-blocking listener happens as soon as no
        // connection waits.
        for (int c; (c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)) >= 0;) {
          clients.insert(c);
          watch(c);
          ++accepted_;
          ++open_;
        }
      } else {
        char scratch[4096];
        const ssize_t got = ::recv(fd, scratch, sizeof scratch, 0);
        // Input beyond 4096 bytes is reported again by the next epoll_wait, as the watch is
        // level-triggered. A result of 0 (the client closed) or another error goes on to the
        // close.
        if (got > 0 || (got < 0 && (errno == EAGAIN || errno == EINTR))) continue;
        ::epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
        ::close(fd);
        clients.erase(fd);
        --open_;
      }
    }
  }
  for (int c : clients) ::close(c);
  ::close(ep);
}

}  // namespace wendrill_test

#pragma once
// A server that takes every connection on 127.0.0.1 and never says a word: what it is
// sent is read and dropped, and it notices when a client closes its connection. For the
// time limits on waits for an answer.
//
// Thread contract: one thread of its own accepts, reads and closes; the counts may be read
// from any thread. The destructor closes everything and joins the thread.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>

namespace wendrill_test {

class SilentServer {
 public:
  // Throws when it cannot listen.
  SilentServer();
  ~SilentServer();
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:port" + path.
  std::string url(std::string_view path = "/") const;
  // Connections taken so far, and those whose client has not closed them yet.
  std::size_t accepted() const { return accepted_.load(); }
  std::size_t open() const { return open_.load(); }

 private:
  void run();

  int listen_fd_ = -1;
  int stop_fd_ = -1;  // an eventfd that ends the thread
  std::uint16_t port_ = 0;
  std::atomic<std::size_t> accepted_{0};
  std::atomic<std::size_t> open_{0};
  std::thread thread_;
};

}  // namespace wendrill_test

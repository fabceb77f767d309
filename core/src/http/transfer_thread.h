#pragma once
// The thread of one client: its curl multi handle (the connection pool), driven by
// readiness. It waits on the sockets curl names (epoll) and tells curl only of those that
// are ready, so a round costs nothing for the transfers that are waiting. When a round
// brought less than a block and nothing is ready, it lets bytes gather for kRoundGap
// before it waits: over a shaped link each wake-up would otherwise bring one TLS record.
// It also wakes the parked readers whose bytes have waited kReaderWakeDelay.
//
// TLS connections are offered HTTP/1.1 alone. A request whose server closed the
// connection or refused the handshake before any answer, offered that, is asked once more
// offering HTTP/2 too (a server may speak nothing else); once such a request got its
// answer over HTTP/2, every later request to that origin offers it from the start.
//
// Thread contract: callers on any thread hand transfers over with `post` (to add, to
// remove, to resume); `abandon` may be called from any thread. Every other member
// function, and the fields marked so, run on the transfer thread only. The destructor
// stops and joins the thread, then frees curl's handles.
#include <curl/curl.h>
#include <openssl/x509.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/thread_annotations.h"
#include "http/client_options.h"
#include "http/transfer.h"

struct epoll_event;

namespace wendrill_core::http_detail {

struct ClientCore {
  ClientCore() = default;
  ClientCore(const ClientCore&) = delete;
  ClientCore& operator=(const ClientCore&) = delete;
  ~ClientCore();

  // Set before the thread starts, read-only afterwards.
  ClientOptions options;
  std::string interface_spec;  // "host!IP" for CURLOPT_INTERFACE
  std::string bind_device;     // the adapter owning the local address, when one does

  // Creates the multi handle and the wait set and starts the thread; false when the
  // system refuses one of them.
  bool start();

  using Queue = std::vector<std::shared_ptr<Transfer>> ClientCore::*;
  // Hands `t` to the thread: to `adds`, `removes` or `resumes`.
  void post(Queue queue, std::shared_ptr<Transfer> t);
  // The reader lets go of `t`: its queued bytes go, and the thread takes it out of curl.
  void abandon(const std::shared_ptr<Transfer>& t);

  std::mutex mu;
  std::vector<std::shared_ptr<Transfer>> adds GUARDED_BY(mu);
  std::vector<std::shared_ptr<Transfer>> resumes GUARDED_BY(mu);
  std::vector<std::shared_ptr<Transfer>> removes GUARDED_BY(mu);
  bool stopping GUARDED_BY(mu) = false;

  // Transfer thread only.
  X509_STORE* ca_store = nullptr;  // trusted roots of every connection, loaded at first use
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> active;
  std::vector<Transfer*> due_wakes;  // each one in `active`, listed once
  std::size_t round_bytes = 0;       // body bytes taken since the last wait
  // The origins that refused HTTP/1.1 and answered over HTTP/2.
  std::unordered_set<std::string> http2_origins;
  // When curl wants to be told that its timeout has come (CURLMOPT_TIMERFUNCTION).
  std::optional<std::chrono::steady_clock::time_point> curl_due;
  // The wait set, and the eventfd in it that brings the thread out of a wait for a post.
  int epoll_fd = -1;
  int wake_fd = -1;

 private:
  void run();
  bool take_posted();
  void run_curl_timeout();
  void collect_finished();
  bool ask_again_with_http2(const std::shared_ptr<Transfer>& t, CURLcode code);
  void note_http2_origin(Transfer& t);
  void add(const std::shared_ptr<Transfer>& t);
  int wait_for_sockets(std::optional<std::chrono::steady_clock::time_point> next, std::span<epoll_event> events);
  void act_on(std::span<const epoll_event> ready);
  std::optional<std::chrono::steady_clock::time_point> wake_due_readers();
  void forget_due_wake(Transfer* t);
  void drop(Transfer& t);
  void wake();

  CURLM* multi_ = nullptr;
  std::thread thread_;
};

}  // namespace wendrill_core::http_detail

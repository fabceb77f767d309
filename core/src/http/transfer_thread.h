#pragma once
// One of a client's transfer threads: its own curl multi handle (a part of the client's
// connection pool), driven by readiness. It waits on the sockets curl names (epoll) and
// tells curl only of those that are ready, so a round costs nothing for the transfers
// that are waiting. When a round brought less than a block and nothing is ready, it lets
// bytes gather for kRoundGap times the client's running threads before it waits: over a
// shaped link each wake-up would otherwise bring one TLS record, and the client as a
// whole wakes no more often than one thread would. It also wakes the parked readers whose
// bytes have waited kReaderWakeDelay.
//
// A transfer stays on the thread it was handed to until it ends: its connection, its
// pause and resume, its second try on a new connection when a kept-alive one turned out
// closed, and its second try offering HTTP/2 (http/client_core.h) all happen in this
// thread's multi handle.
//
// Thread contract: callers on any thread hand transfers over with `post_add`,
// `post_remove` and `post_resume`, and may call `request_stop`. Every other member
// function, and the fields marked so, run on this thread only. The destructor stops and
// joins the thread, then frees curl's handles.
#include <curl/curl.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/thread_annotations.h"
#include "http/transfer.h"

struct epoll_event;

namespace wendrill_core::http_detail {

struct ClientCore;

class TransferThread {
 public:
  // `core` outlives the thread: its destructor ends every thread first.
  explicit TransferThread(ClientCore& core) : core_(core) {}
  TransferThread(const TransferThread&) = delete;
  TransferThread& operator=(const TransferThread&) = delete;
  ~TransferThread();

  // Creates the multi handle and the wait set and starts the thread; false when the
  // system refuses one of them.
  bool start();
  // Asks the thread to end without waiting for it, so several end at once.
  void request_stop();

  void post_add(std::shared_ptr<Transfer> t) { post(&TransferThread::adds_, std::move(t)); }
  void post_remove(std::shared_ptr<Transfer> t) { post(&TransferThread::removes_, std::move(t)); }
  void post_resume(std::shared_ptr<Transfer> t) { post(&TransferThread::resumes_, std::move(t)); }

  // By the header callback of a transfer asked again offering HTTP/2, at an answer's
  // status line over HTTP/2.
  void note_http2_answer(Transfer& t);

  // For the write callback, through the transfer: the readers with a wake due, each one
  // in `active_` and listed once, and the body bytes taken since the last wait.
  std::vector<Transfer*> due_wakes;
  std::size_t round_bytes = 0;

  // Set by the socket and timer callbacks: the wait set, and when curl wants to be told
  // that its timeout has come (CURLMOPT_TIMERFUNCTION).
  int epoll_fd = -1;
  std::optional<std::chrono::steady_clock::time_point> curl_due;

 private:
  using Queue = std::vector<std::shared_ptr<Transfer>> TransferThread::*;
  void post(Queue queue, std::shared_ptr<Transfer> t);
  void run();
  bool take_posted();
  void run_curl_timeout();
  void collect_finished();
  bool ask_again_on_new_connection(const std::shared_ptr<Transfer>& t, CURLcode code);
  bool ask_again_with_http2(const std::shared_ptr<Transfer>& t, CURLcode code);
  void add(const std::shared_ptr<Transfer>& t);
  int wait_for_sockets(std::optional<std::chrono::steady_clock::time_point> next, std::span<epoll_event> events);
  void act_on(std::span<const epoll_event> ready);
  std::optional<std::chrono::steady_clock::time_point> wake_due_readers();
  void forget_due_wake(Transfer* t);
  void drop(Transfer& t);
  void wake();

  ClientCore& core_;
  std::mutex mu_;
  std::vector<std::shared_ptr<Transfer>> adds_ GUARDED_BY(mu_);
  std::vector<std::shared_ptr<Transfer>> resumes_ GUARDED_BY(mu_);
  std::vector<std::shared_ptr<Transfer>> removes_ GUARDED_BY(mu_);
  bool stopping_ GUARDED_BY(mu_) = false;

  // This thread only.
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> active_;
  CURLM* multi_ = nullptr;
  int wake_fd_ = -1;  // the eventfd in the wait set that brings the thread out for a post
  std::thread thread_;
};

}  // namespace wendrill_core::http_detail

#include "http/transfer_thread.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "http/client_core.h"
#include "http/curl_request.h"
#include "runtime/thread_name.h"

namespace wendrill_core::http_detail {
namespace {

// curl tells which sockets it wants to hear about, and for what.
int on_socket(CURL*, curl_socket_t fd, int what, void* user, void*) {
  auto* thread = static_cast<TransferThread*>(user);
  if (what == CURL_POLL_REMOVE) {
    epoll_ctl(thread->epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
    return 0;
  }
  epoll_event ev{};
  ev.data.fd = fd;
  if (what & CURL_POLL_IN) ev.events |= EPOLLIN;
  if (what & CURL_POLL_OUT) ev.events |= EPOLLOUT;
  if (epoll_ctl(thread->epoll_fd, EPOLL_CTL_MOD, fd, &ev) != 0 && errno == ENOENT &&
      epoll_ctl(thread->epoll_fd, EPOLL_CTL_ADD, fd, &ev) != 0)
    return -1;
  return 0;
}

int on_timer(CURLM*, long timeout_ms, void* user) {
  auto* thread = static_cast<TransferThread*>(user);
  if (timeout_ms < 0)
    thread->curl_due.reset();
  else
    thread->curl_due = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  return 0;
}

}  // namespace

bool TransferThread::start() {
  multi_ = curl_multi_init();
  epoll_fd = epoll_create1(EPOLL_CLOEXEC);
  wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (!multi_ || epoll_fd < 0 || wake_fd_ < 0) return false;
  epoll_event wake_event{};
  wake_event.events = EPOLLIN;
  wake_event.data.fd = wake_fd_;
  if (epoll_ctl(epoll_fd, EPOLL_CTL_ADD, wake_fd_, &wake_event) != 0) return false;
  curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &on_socket);
  curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &on_timer);
  curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
  // Every running transfer gets a connection of its own (HTTP/2 included): parallel ranges
  // exist to get several connections' share where servers and networks shape each one.
  // Connections are still reused once the transfer on them has ended.
  curl_multi_setopt(multi_, CURLMOPT_PIPELINING, CURLPIPE_NOTHING);
  thread_ = std::thread([this] { run(); });
  return true;
}

void TransferThread::request_stop() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  wake();
}

TransferThread::~TransferThread() {
  request_stop();
  if (thread_.joinable()) thread_.join();
  for (auto& [easy, t] : active_) curl_multi_remove_handle(multi_, easy);
  active_.clear();
  if (multi_) curl_multi_cleanup(multi_);
  if (wake_fd_ >= 0) close(wake_fd_);
  if (epoll_fd >= 0) close(epoll_fd);
}

void TransferThread::wake() {
  if (wake_fd_ < 0) return;
  const std::uint64_t one = 1;
  // A full counter still leaves the eventfd readable, which is all the wait needs.
  [[maybe_unused]] const auto n = write(wake_fd_, &one, sizeof one);
}

void TransferThread::post(Queue queue, std::shared_ptr<Transfer> t) {
  {
    std::lock_guard lk(mu_);
    (this->*queue).push_back(std::move(t));
  }
  wake();
}

std::optional<std::chrono::steady_clock::time_point> TransferThread::wake_due_readers() {
  const auto now = std::chrono::steady_clock::now();
  std::optional<std::chrono::steady_clock::time_point> next;
  std::erase_if(due_wakes, [&](Transfer* t) {
    if (t->wake_at && *t->wake_at > now) {
      if (!next || *t->wake_at < *next) next = t->wake_at;
      return false;
    }
    if (t->wake_at) {
      std::lock_guard lk(t->mu);
      if (!t->body.empty() && t->waiters.wake_one()) ++t->data_wakeups;
    }
    t->wake_at.reset();
    t->wake_listed = false;
    return true;
  });
  return next;
}

void TransferThread::forget_due_wake(Transfer* t) {
  if (!t->wake_listed) return;
  std::erase(due_wakes, t);
  t->wake_listed = false;
  t->wake_at.reset();
}

void TransferThread::drop(Transfer& t) {
  forget_due_wake(&t);
  active_.erase(t.easy);
  curl_multi_remove_handle(multi_, t.easy);
}

void TransferThread::run_curl_timeout() {
  if (!curl_due || *curl_due > std::chrono::steady_clock::now()) return;
  curl_due.reset();
  int running = 0;
  curl_multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &running);
}

void TransferThread::collect_finished() {
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    CURL* easy = msg->easy_handle;
    CURLcode code = msg->data.result;
    auto it = active_.find(easy);
    if (it == active_.end()) continue;
    auto t = it->second;
    // curl names a socket only while the connection waits in this thread's pool.
    curl_socket_t kept = CURL_SOCKET_BAD;
    if (code != CURLE_OK || curl_easy_getinfo(easy, CURLINFO_ACTIVESOCKET, &kept) != CURLE_OK) kept = CURL_SOCKET_BAD;
    drop(*t);
    if (ask_again_on_new_connection(t, code)) continue;
    if (ask_again_with_http2(t, code)) continue;
    // Counted out before the reader hears of the end, so its next request finds the
    // thread as it now is.
    core_.ended(this, *t, kept != CURL_SOCKET_BAD);
    std::lock_guard lk(t->mu);
    t->finish_locked(code);
  }
}

// A kept-alive connection that the server closed while it lay idle fails the request sent
// on it before any byte of an answer (a broken pipe, a reset, an empty reply): the request
// goes once more at once, on a new connection. One that failed on a new connection is
// the server's answer and stays as it is.
bool TransferThread::ask_again_on_new_connection(const std::shared_ptr<Transfer>& t, CURLcode code) {
  if (t->asked_on_new_connection) return false;
  if (code != CURLE_SEND_ERROR && code != CURLE_RECV_ERROR && code != CURLE_GOT_NOTHING) return false;
  long connects = 0;
  if (curl_easy_getinfo(t->easy, CURLINFO_NUM_CONNECTS, &connects) != CURLE_OK || connects != 0) return false;
  {
    std::lock_guard lk(t->mu);
    if (t->abandoned || t->head_ready || t->building_status != 0 || !t->body.empty()) return false;
    t->errbuf[0] = '\0';
  }
  t->asked_on_new_connection = true;
  curl_easy_setopt(t->easy, CURLOPT_FRESH_CONNECT, 1L);
  add(t);
  return true;
}

// How a server that speaks HTTP/2 alone answers a handshake offering HTTP/1.1: it refuses
// it, or agrees on no protocol and closes the connection (or sends HTTP/2 frames) at the
// request.
bool TransferThread::ask_again_with_http2(const std::shared_ptr<Transfer>& t, CURLcode code) {
  if (t->offered_http2 || t->asked_with_http2) return false;
  if (code != CURLE_SSL_CONNECT_ERROR && code != CURLE_GOT_NOTHING && code != CURLE_WEIRD_SERVER_REPLY &&
      code != CURLE_UNSUPPORTED_PROTOCOL && code != CURLE_HTTP2)
    return false;
  char* eff = nullptr;
  if (curl_easy_getinfo(t->easy, CURLINFO_EFFECTIVE_URL, &eff) != CURLE_OK || !eff) return false;
  if (!origin_of(eff).starts_with("https://")) return false;
  {
    std::lock_guard lk(t->mu);
    // Only a request that got nothing back may go again.
    if (t->abandoned || t->head_ready || t->building_status != 0 || !t->body.empty()) return false;
    t->errbuf[0] = '\0';
  }
  t->asked_with_http2 = true;
  add(t);
  return true;
}

// An origin is offered HTTP/2 from the start once a request asked again gets an answer
// over it, before its reader hears of it: the requests that reader sends next, on any
// thread, offer HTTP/2 at once.
void TransferThread::note_http2_answer(Transfer& t) {
  char* eff = nullptr;
  if (curl_easy_getinfo(t.easy, CURLINFO_EFFECTIVE_URL, &eff) == CURLE_OK && eff) core_.note_http2(origin_of(eff));
}

void TransferThread::add(const std::shared_ptr<Transfer>& t) {
  t->offered_http2 = t->asked_with_http2 || core_.offers_http2(t->origin);
  curl_easy_setopt(t->easy, CURLOPT_HTTP_VERSION,
                   static_cast<long>(t->offered_http2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1));
  if (curl_multi_add_handle(multi_, t->easy) != CURLM_OK) {
    core_.ended(this, *t, false);
    std::lock_guard lk(t->mu);
    t->finish_locked(CURLE_FAILED_INIT);
    return;
  }
  active_.emplace(t->easy, t);
}

bool TransferThread::take_posted() {
  std::vector<std::shared_ptr<Transfer>> added, resume, remove;
  {
    std::lock_guard lk(mu_);
    if (stopping_) return false;
    added.swap(adds_);
    resume.swap(resumes_);
    remove.swap(removes_);
  }
  for (auto& t : added) add(t);
  for (auto& t : remove) {
    if (!active_.count(t->easy)) continue;
    drop(*t);
    core_.ended(this, *t, false);
  }
  for (auto& t : resume) {
    if (!active_.count(t->easy)) continue;
    {
      std::lock_guard lk(t->mu);
      t->resume_asked = false;
      if (!t->paused) continue;
      t->paused = false;
    }
    // May call the write callback at once with the data held back.
    curl_easy_pause(t->easy, CURLPAUSE_CONT);
  }
  return true;
}

// Waits for ready sockets or a post until `next` at the latest (a second without one).
// When the last round brought less than a block and nothing is ready, bytes are let
// gather for a moment before the wait: over links that deliver a piece at a time, each
// wake-up costs more than the piece it brings. A fast link is never held.
int TransferThread::wait_for_sockets(std::optional<std::chrono::steady_clock::time_point> next,
                                     std::span<epoll_event> events) {
  int wait_ms = 1000;
  if (next) {
    // Rounded up: a wake due within the millisecond would otherwise spin the loop.
    const auto until = std::chrono::ceil<std::chrono::milliseconds>(*next - std::chrono::steady_clock::now());
    wait_ms = static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(until.count(), 0, wait_ms));
  }
  const bool trickling = round_bytes < kBodyBlock;
  round_bytes = 0;
  const int size = static_cast<int>(events.size());
  int n = epoll_wait(epoll_fd, events.data(), size, 0);
  if (n == 0 && trickling && wait_ms > 0) {
    // Each of the client's threads waits as long again, so the client as a whole wakes
    // as often as one thread carrying every transfer would.
    const auto gap = std::min<std::chrono::steady_clock::duration>(kRoundGap * static_cast<long>(core_.thread_count()),
                                                                   std::chrono::milliseconds(wait_ms));
    std::this_thread::sleep_for(gap);
    wait_ms = static_cast<int>(std::max<std::chrono::milliseconds::rep>(
        0, wait_ms - std::chrono::ceil<std::chrono::milliseconds>(gap).count()));
    n = epoll_wait(epoll_fd, events.data(), size, wait_ms);
  }
  return std::max(n, 0);
}

// Tells curl of each ready socket; a post only ends the wait.
void TransferThread::act_on(std::span<const epoll_event> ready) {
  for (const auto& e : ready) {
    const int fd = e.data.fd;
    if (fd == wake_fd_) {
      std::uint64_t count = 0;
      [[maybe_unused]] const auto r = read(wake_fd_, &count, sizeof count);
      continue;
    }
    int flags = 0;
    if (e.events & (EPOLLIN | EPOLLHUP | EPOLLRDHUP)) flags |= CURL_CSELECT_IN;
    if (e.events & EPOLLOUT) flags |= CURL_CSELECT_OUT;
    if (e.events & EPOLLERR) flags |= CURL_CSELECT_ERR;
    int running = 0;
    curl_multi_socket_action(multi_, fd, flags, &running);
  }
}

void TransferThread::run() {
  set_thread_name(kEngineThreadName);
  std::array<epoll_event, 64> events;
  while (take_posted()) {
    run_curl_timeout();
    collect_finished();
    auto next = curl_due;
    if (const auto due = wake_due_readers(); due && (!next || *due < *next)) next = due;
    const int n = wait_for_sockets(next, events);
    act_on(std::span(events.data(), static_cast<std::size_t>(n)));
    collect_finished();
  }
}

}  // namespace wendrill_core::http_detail

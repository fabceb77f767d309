#include "http/client.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <unordered_map>

#include "http/header_check.h"
#include "http/reason_phrase.h"
#include "runtime/thread_name.h"
#include "runtime/wait_list.h"

namespace wendrill_core {

ClientOptions& with_engine_user_agent(ClientOptions& options) {
  options.user_agent = kEngineUserAgent;
  return options;
}

ClientOptions engine_client_options() {
  ClientOptions o;
  with_engine_user_agent(o);
  o.max_redirects = 10;
  o.connect_timeout = std::chrono::seconds(20);
  o.pool_idle_timeout = std::chrono::seconds(90);
  o.tcp_nodelay = true;
  return o;
}

namespace http_detail {

// Larger reads save little CPU and cost their size in memory per transfer.
constexpr long kReadBufferSize = 64 * 1024;
// One emptied block is kept for the next pieces; more only add memory and cache misses.
constexpr std::size_t kSpareBlocks = 1;

struct Transfer {
  ~Transfer() {
    if (easy) curl_easy_cleanup(easy);
    if (header_list) curl_slist_free_all(header_list);
  }

  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};

  std::mutex mu;
  runtime_detail::WaitList waiters;
  // The answer being read; reset at every status line.
  int building_status = 0;
  std::string building_reason;
  HeaderMap building;
  std::optional<std::pair<std::string, std::string>> pending_field;  // may still be folded

  void flush_field_locked() {
    if (pending_field) building.add(std::move(pending_field->first), std::move(pending_field->second));
    pending_field.reset();
  }
  // The final answer's head, once known.
  bool head_ready = false;
  int status = 0;
  std::string reason, url;
  HeaderMap headers;
  // Body bytes not read yet; every block but the last is full.
  std::deque<std::string> blocks;
  std::vector<std::string> spare;  // emptied blocks, capacity kBodyBlock
  std::size_t queued = 0;
  // How often a parked reader was woken for queued bytes.
  std::uint64_t data_wakeups = 0;
  // Transfer thread only: when the parked reader gets the bytes queued so far unless a
  // whole block or the end comes first, and the client's list of such transfers.
  std::optional<std::chrono::steady_clock::time_point> wake_at;
  bool wake_listed = false;
  std::vector<Transfer*>* due_wakes = nullptr;
  std::size_t* round_bytes = nullptr;  // the client's count of body bytes this round
  // The deadline of the read in progress, if it has one.
  std::optional<std::chrono::steady_clock::time_point> read_until;
  // Reader's executor only: one timer for every read's deadline, moved on when it fires
  // early instead of being set and cancelled per read (each cancel is a hand-over to
  // another worker). It keeps the transfer alive until it fires or the body has ended.
  std::optional<asio::steady_timer> stall_timer;
  std::optional<std::chrono::steady_clock::time_point> stall_armed_for;
  bool paused = false;  // by the write callback, for a full queue
  bool resume_asked = false;
  bool done = false;
  CURLcode result = CURLE_OK;
  std::string error;
  bool abandoned = false;

  void mark_head_locked() {
    if (head_ready) return;
    head_ready = true;
    status = building_status;
    if (status == 0) {
      long code = 0;
      curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
      status = static_cast<int>(code);
    }
    reason = building_reason.empty() ? std::string(canonical_reason(status)) : building_reason;
    flush_field_locked();
    headers = std::move(building);
    building.clear();
    char* eff = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &eff) == CURLE_OK && eff) url = eff;
    waiters.wake_all();
  }

  void append_locked(const char* p, std::size_t n) {
    queued += n;
    while (n > 0) {
      if (blocks.empty() || blocks.back().size() >= kBodyBlock) {
        if (!spare.empty()) {
          blocks.push_back(std::move(spare.back()));
          spare.pop_back();
        } else {
          blocks.emplace_back().reserve(kBodyBlock);
        }
      }
      auto& b = blocks.back();
      const std::size_t take = std::min(n, kBodyBlock - b.size());
      b.append(p, take);
      p += take;
      n -= take;
    }
  }
};

struct ClientCore {
  ClientOptions options;
  std::string interface_spec;  // "host!IP" for CURLOPT_INTERFACE
  std::string bind_device;     // the adapter owning the local address, when one does
  CURLM* multi = nullptr;
  X509_STORE* ca_store = nullptr;  // trusted roots of every connection; transfer thread only
  // The transfer thread waits on its sockets here; `wake_fd` (an eventfd in the same set)
  // brings it out of the wait when work is posted.
  int epoll_fd = -1;
  int wake_fd = -1;

  std::mutex mu;
  std::vector<std::shared_ptr<Transfer>> adds, resumes, removes;
  bool stopping = false;
  std::thread thread;

  // Transfer thread only.
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> active;
  std::vector<Transfer*> due_wakes;  // each one in `active`, listed once
  std::size_t round_bytes = 0;       // body bytes taken since the last wait
  // When curl wants to be told that its timeout has come (CURLMOPT_TIMERFUNCTION).
  std::optional<std::chrono::steady_clock::time_point> curl_due;

  // Wakes the parked readers whose oldest queued byte has waited kReaderWakeDelay; returns
  // the next time one is due.
  std::optional<std::chrono::steady_clock::time_point> wake_due_readers() {
    const auto now = std::chrono::steady_clock::now();
    std::optional<std::chrono::steady_clock::time_point> next;
    std::erase_if(due_wakes, [&](Transfer* t) {
      if (t->wake_at && *t->wake_at > now) {
        if (!next || *t->wake_at < *next) next = t->wake_at;
        return false;
      }
      if (t->wake_at) {
        std::lock_guard lk(t->mu);
        if (t->queued > 0 && t->waiters.wake_one()) ++t->data_wakeups;
      }
      t->wake_at.reset();
      t->wake_listed = false;
      return true;
    });
    return next;
  }

  // Before `t` leaves `active`.
  void forget_due_wake(Transfer* t) {
    if (!t->wake_listed) return;
    std::erase(due_wakes, t);
    t->wake_listed = false;
    t->wake_at.reset();
  }

  ~ClientCore() {
    {
      std::lock_guard lk(mu);
      stopping = true;
    }
    wake();
    if (thread.joinable()) thread.join();
    for (auto& [easy, t] : active) curl_multi_remove_handle(multi, easy);
    active.clear();
    if (multi) curl_multi_cleanup(multi);
    if (ca_store) X509_STORE_free(ca_store);
    if (wake_fd >= 0) close(wake_fd);
    if (epoll_fd >= 0) close(epoll_fd);
  }

  void wake() {
    if (wake_fd < 0) return;
    const std::uint64_t one = 1;
    // A full counter still leaves the eventfd readable, which is all the wait needs.
    [[maybe_unused]] const auto n = write(wake_fd, &one, sizeof one);
  }

  void post(std::vector<std::shared_ptr<Transfer>> ClientCore::*queue, std::shared_ptr<Transfer> t) {
    {
      std::lock_guard lk(mu);
      (this->*queue).push_back(std::move(t));
    }
    wake();
  }

  void finish(const std::shared_ptr<Transfer>& t, CURLcode code) {
    std::lock_guard lk(t->mu);
    t->done = true;
    t->result = code;
    if (code != CURLE_OK) {
      t->error = t->errbuf[0] ? std::string(t->errbuf) : std::string(curl_easy_strerror(code));
      while (!t->error.empty() && (t->error.back() == '\n' || t->error.back() == '\r')) t->error.pop_back();
    } else {
      t->mark_head_locked();
    }
    t->waiters.wake_all();
  }

  // Takes the transfer out of curl and of the active set (the caller holds it alive).
  void drop(Transfer& t) {
    forget_due_wake(&t);
    active.erase(t.easy);
    curl_multi_remove_handle(multi, t.easy);
  }

  // Lets curl act on its timeout once it has come.
  void run_curl_timeout() {
    if (!curl_due || *curl_due > std::chrono::steady_clock::now()) return;
    curl_due.reset();
    int running = 0;
    curl_multi_socket_action(multi, CURL_SOCKET_TIMEOUT, 0, &running);
  }

  void collect_finished() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      CURL* easy = msg->easy_handle;
      CURLcode code = msg->data.result;
      auto it = active.find(easy);
      if (it == active.end()) continue;
      auto t = it->second;
      drop(*t);
      finish(t, code);
    }
  }

  // Takes what the callers posted: new transfers, abandoned ones, resumes. False once the
  // client is stopping.
  bool take_posted() {
    std::vector<std::shared_ptr<Transfer>> add, resume, remove;
    {
      std::lock_guard lk(mu);
      if (stopping) return false;
      add.swap(adds);
      resume.swap(resumes);
      remove.swap(removes);
    }
    for (auto& t : add) {
      if (curl_multi_add_handle(multi, t->easy) == CURLM_OK)
        active.emplace(t->easy, t);
      else
        finish(t, CURLE_FAILED_INIT);
    }
    for (auto& t : remove) {
      if (active.count(t->easy)) drop(*t);
    }
    for (auto& t : resume) {
      if (!active.count(t->easy)) continue;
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
  int wait_for_sockets(std::optional<std::chrono::steady_clock::time_point> next, std::span<epoll_event> events) {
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
      const auto gap = std::min<std::chrono::steady_clock::duration>(kRoundGap, std::chrono::milliseconds(wait_ms));
      std::this_thread::sleep_for(gap);
      wait_ms = static_cast<int>(std::max<std::chrono::milliseconds::rep>(
          0, wait_ms - std::chrono::ceil<std::chrono::milliseconds>(gap).count()));
      n = epoll_wait(epoll_fd, events.data(), size, wait_ms);
    }
    return std::max(n, 0);
  }

  // Tells curl of each ready socket; a post only ends the wait.
  void act_on(std::span<const epoll_event> ready) {
    for (const auto& e : ready) {
      const int fd = e.data.fd;
      if (fd == wake_fd) {
        std::uint64_t count = 0;
        [[maybe_unused]] const auto r = read(wake_fd, &count, sizeof count);
        continue;
      }
      int flags = 0;
      if (e.events & (EPOLLIN | EPOLLHUP | EPOLLRDHUP)) flags |= CURL_CSELECT_IN;
      if (e.events & EPOLLOUT) flags |= CURL_CSELECT_OUT;
      if (e.events & EPOLLERR) flags |= CURL_CSELECT_ERR;
      int running = 0;
      curl_multi_socket_action(multi, fd, flags, &running);
    }
  }

  // The thread is driven by readiness: curl is told only of the sockets that have
  // something to do, so a round costs nothing for the transfers that are waiting (asking
  // curl to look at every transfer each round costs a poll per transfer).
  void run() {
    set_thread_name(kEngineThreadName);
    std::array<epoll_event, 64> events;
    while (take_posted()) {
      run_curl_timeout();
      collect_finished();
      auto next = curl_due;
      if (const auto wake = wake_due_readers(); wake && (!next || *wake < *next)) next = wake;
      const int n = wait_for_sockets(next, events);
      act_on(std::span(events.data(), static_cast<std::size_t>(n)));
      collect_finished();
    }
  }
};

namespace {

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  std::lock_guard lk(t->mu);
  if (t->head_ready) return len;  // trailers
  if (line.starts_with("HTTP/")) {
    t->pending_field.reset();
    t->building.clear();
    t->building_status = 0;
    t->building_reason.clear();
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      auto rest = line.substr(sp + 1);
      int code = 0;
      std::size_t i = 0;
      while (i < rest.size() && i < 3 && rest[i] >= '0' && rest[i] <= '9') code = code * 10 + (rest[i++] - '0');
      t->building_status = code;
      if (i < rest.size() && rest[i] == ' ') t->building_reason = std::string(rest.substr(i + 1));
      while (!t->building_reason.empty() && t->building_reason.back() == ' ') t->building_reason.pop_back();
    }
    return len;
  }
  if (line.empty()) {
    t->flush_field_locked();
    int st = t->building_status;
    bool redirect = st >= 300 && st < 400 && t->building.contains("Location");
    if (st >= 200 && !redirect) t->mark_head_locked();
    return len;
  }
  if (line.front() == ' ' || line.front() == '\t') {
    // An obsolete folded line continues the previous field's value.
    auto b = line.find_first_not_of(" \t");
    if (t->pending_field && b != std::string_view::npos) {
      auto& v = t->pending_field->second;
      if (!v.empty()) v.push_back(' ');
      v.append(line.substr(b));
    }
    return len;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  auto name = line.substr(0, colon);
  auto value = line.substr(colon + 1);
  auto b = value.find_first_not_of(" \t");
  value = b == std::string_view::npos ? std::string_view{} : value.substr(b);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  t->flush_field_locked();
  t->pending_field.emplace(std::string(name), std::string(value));
  return len;
}

size_t on_write(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  std::lock_guard lk(t->mu);
  if (t->abandoned) return CURL_WRITEFUNC_ERROR;
  t->mark_head_locked();
  if (len == 0) return 0;
  if (t->queued >= kBodyQueueLimit) {
    t->paused = true;  // curl keeps this piece and offers it again on resume
    return CURL_WRITEFUNC_PAUSE;
  }
  t->append_locked(data, len);
  *t->round_bytes += len;
  // A parked reader has taken everything before: these are the oldest unread bytes.
  if (!t->waiters.empty()) {
    if (t->queued >= kBodyBlock) {
      t->waiters.wake_one();  // a whole block waits: no reason to hold it back
      ++t->data_wakeups;
      t->wake_at.reset();
    } else if (!t->wake_at) {
      t->wake_at = std::chrono::steady_clock::now() + kReaderWakeDelay;
      if (!t->wake_listed) {
        t->wake_listed = true;
        t->due_wakes->push_back(t);
      }
    }
  }
  return len;
}

// curl tells which sockets it wants to hear about, and for what.
int on_socket(CURL*, curl_socket_t fd, int what, void* user, void*) {
  auto* core = static_cast<ClientCore*>(user);
  if (what == CURL_POLL_REMOVE) {
    epoll_ctl(core->epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
    return 0;
  }
  epoll_event ev{};
  ev.data.fd = fd;
  if (what & CURL_POLL_IN) ev.events |= EPOLLIN;
  if (what & CURL_POLL_OUT) ev.events |= EPOLLOUT;
  if (epoll_ctl(core->epoll_fd, EPOLL_CTL_MOD, fd, &ev) != 0 && errno == ENOENT &&
      epoll_ctl(core->epoll_fd, EPOLL_CTL_ADD, fd, &ev) != 0)
    return -1;
  return 0;
}

int on_timer(CURLM*, long timeout_ms, void* user) {
  auto* core = static_cast<ClientCore*>(user);
  if (timeout_ms < 0)
    core->curl_due.reset();
  else
    core->curl_due = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  return 0;
}

int on_sockopt(void* user, curl_socket_t fd, curlsocktype purpose) {
  auto* core = static_cast<ClientCore*>(user);
  if (purpose == CURLSOCKTYPE_IPCXN && !core->bind_device.empty()) {
    // Routing follows the device, not the source address; without the privilege for it
    // the address bind alone still applies.
    setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, core->bind_device.c_str(),
               static_cast<socklen_t>(core->bind_device.size() + 1));
  }
  return CURL_SOCKOPT_OK;
}

// The adapter that owns `address`, if any.
std::string device_owning(const std::string& address) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return {};
  std::string found;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_addr || !a->ifa_name) continue;
    char text[INET6_ADDRSTRLEN] = {};
    if (a->ifa_addr->sa_family == AF_INET)
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, text, sizeof text);
    else if (a->ifa_addr->sa_family == AF_INET6)
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(a->ifa_addr)->sin6_addr, text, sizeof text);
    else
      continue;
    if (address == text) {
      found = a->ifa_name;
      break;
    }
  }
  freeifaddrs(list);
  return found;
}

// The system roots (the bundle curl was built to use), plus the extra CA file if any;
// none when the extra file cannot be read. Without a readable system bundle the store
// stays empty and every certificate is refused.
X509_STORE* load_ca_store(const ClientOptions& o) {
  X509_STORE* store = X509_STORE_new();
  if (!store) return nullptr;
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  if (info && info->cainfo) {
    X509_STORE_load_file(store, info->cainfo);
  } else {
    X509_STORE_set_default_paths(store);
  }
  if (o.extra_ca_file && X509_STORE_load_file(store, o.extra_ca_file->c_str()) != 1) {
    X509_STORE_free(store);
    return nullptr;
  }
  return store;
}

// Gives every connection the client's one store of trusted roots, loaded at the first
// TLS connection. Parsing the system bundle costs tens of milliseconds of CPU, which
// would otherwise be spent again on every new connection. Transfer thread only.
CURLcode on_ssl_ctx(CURL*, void* ssl_ctx, void* user) {
  auto* core = static_cast<ClientCore*>(user);
  if (!core->ca_store) core->ca_store = load_ca_store(core->options);
  if (!core->ca_store || !X509_STORE_up_ref(core->ca_store)) return CURLE_SSL_CACERT_BADFILE;
  SSL_CTX_set_cert_store(static_cast<SSL_CTX*>(ssl_ctx), core->ca_store);
  return CURLE_OK;
}

bool valid_ip(const std::string& s) {
  in6_addr buf{};
  return inet_pton(AF_INET, s.c_str(), &buf) == 1 || inet_pton(AF_INET6, s.c_str(), &buf) == 1;
}

template <class V>
bool set(CURL* e, CURLoption opt, V v) {
  return curl_easy_setopt(e, opt, v) == CURLE_OK;
}

CoreResult<void> configure(ClientCore& core, Transfer& t, const HttpRequest& req) {
  CURL* e = t.easy;
  const auto& o = core.options;
  bool ok = set(e, CURLOPT_URL, req.url.c_str()) && set(e, CURLOPT_PROTOCOLS_STR, "http,https") &&
            set(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https") && set(e, CURLOPT_FOLLOWLOCATION, 1L) &&
            set(e, CURLOPT_MAXREDIRS, o.max_redirects) &&
            set(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(o.connect_timeout.count())) &&
            set(e, CURLOPT_MAXAGE_CONN, static_cast<long>(o.pool_idle_timeout.count())) &&
            set(e, CURLOPT_TCP_NODELAY, o.tcp_nodelay ? 1L : 0L) && set(e, CURLOPT_NOSIGNAL, 1L) &&
            set(e, CURLOPT_SSL_VERIFYPEER, 1L) && set(e, CURLOPT_SSL_VERIFYHOST, 2L) &&
            set(e, CURLOPT_HTTP_CONTENT_DECODING, 0L) &&
            set(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS)) &&
            set(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L) && set(e, CURLOPT_BUFFERSIZE, kReadBufferSize) &&
            set(e, CURLOPT_ERRORBUFFER, t.errbuf) && set(e, CURLOPT_HEADERFUNCTION, &on_header) &&
            set(e, CURLOPT_HEADERDATA, &t) && set(e, CURLOPT_WRITEFUNCTION, &on_write) &&
            set(e, CURLOPT_WRITEDATA, &t) && set(e, CURLOPT_PRIVATE, &t);
  if (ok && !o.user_agent.empty()) ok = set(e, CURLOPT_USERAGENT, o.user_agent.c_str());
  if (ok && o.total_timeout) ok = set(e, CURLOPT_TIMEOUT_MS, static_cast<long>(o.total_timeout->count()));
  if (ok && req.method == HttpMethod::Head) ok = set(e, CURLOPT_NOBODY, 1L);
  // The roots come from the client's store, not from files curl would read per connection.
  if (ok)
    ok = set(e, CURLOPT_CAINFO, static_cast<const char*>(nullptr)) &&
         set(e, CURLOPT_CAPATH, static_cast<const char*>(nullptr)) && set(e, CURLOPT_SSL_CTX_FUNCTION, &on_ssl_ctx) &&
         set(e, CURLOPT_SSL_CTX_DATA, &core);
  if (ok && !core.interface_spec.empty()) {
    ok = set(e, CURLOPT_INTERFACE, core.interface_spec.c_str());
    if (ok && !core.bind_device.empty())
      ok = set(e, CURLOPT_SOCKOPTFUNCTION, &on_sockopt) && set(e, CURLOPT_SOCKOPTDATA, &core);
  }
  // curl honours only the lower-case http_proxy; the upper-case form counts as well here.
  if (ok && req.url.size() >= 7 && strncasecmp(req.url.c_str(), "http://", 7) == 0 && !std::getenv("http_proxy")) {
    if (const char* p = std::getenv("HTTP_PROXY"); p && *p) ok = set(e, CURLOPT_PROXY, p);
  }
  if (!ok) return fail(CoreError::http("could not configure the request"));

  auto add_header = [&](std::string line) {
    curl_slist* n = curl_slist_append(t.header_list, line.c_str());
    if (!n) return false;
    t.header_list = n;
    return true;
  };
  for (const auto& [name, value] : req.headers) {
    if (is_transport_header(name)) continue;  // the transport writes these itself
    // "Name;" sends a field with an empty value; "Name:" would remove the field.
    if (!add_header(value.empty() ? name + ";" : name + ": " + value)) return fail(CoreError::http("out of memory"));
  }
  if (req.range && !add_header("Range: " + *req.range)) return fail(CoreError::http("out of memory"));
  if (t.header_list && !set(e, CURLOPT_HTTPHEADER, t.header_list))
    return fail(CoreError::http("could not configure the request"));
  return {};
}

// Times out the parked reader once its read's deadline has passed; reader's executor only.
void arm_stall_timer(const std::shared_ptr<Transfer>& t, const asio::any_io_executor& ex,
                     std::chrono::steady_clock::time_point until) {
  if (t->stall_armed_for && *t->stall_armed_for <= until) return;  // fires first and moves on
  if (!t->stall_timer) t->stall_timer.emplace(ex);
  t->stall_armed_for = until;
  t->stall_timer->expires_at(until);  // cancels a later wait, which then does nothing
  t->stall_timer->async_wait([t, until](boost::system::error_code ec) {
    if (ec || t->stall_armed_for != until) return;
    t->stall_armed_for.reset();
    std::optional<std::chrono::steady_clock::time_point> later;
    {
      std::lock_guard lk(t->mu);
      if (!t->read_until) return;
      if (*t->read_until > std::chrono::steady_clock::now()) {
        later = t->read_until;
      } else if (!t->waiters.empty()) {
        runtime_detail::complete(t->waiters.pop_front(), asio::error::timed_out);
      }
    }
    if (later) arm_stall_timer(t, t->stall_timer->get_executor(), *later);
  });
}

void abandon(ClientCore& core, const std::shared_ptr<Transfer>& t) {
  {
    std::lock_guard lk(t->mu);
    if (t->abandoned) return;
    t->abandoned = true;
    t->blocks.clear();
    t->spare.clear();
    t->queued = 0;
    if (t->done) return;
  }
  core.post(&ClientCore::removes, t);
}

}  // namespace
}  // namespace http_detail

using http_detail::ClientCore;
using http_detail::Transfer;

CoreResult<HttpClient> HttpClient::build(ClientOptions options) {
  static const bool global_ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  if (!global_ok) return fail(CoreError::http("could not initialise the HTTP library"));
  auto core = std::make_shared<ClientCore>();
  if (options.local_address) {
    if (!http_detail::valid_ip(*options.local_address))
      return fail(CoreError::http("invalid local address \"" + *options.local_address + "\""));
    core->interface_spec = "host!" + *options.local_address;
    core->bind_device = http_detail::device_owning(*options.local_address);
  }
  core->options = std::move(options);
  core->multi = curl_multi_init();
  core->epoll_fd = epoll_create1(EPOLL_CLOEXEC);
  core->wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (!core->multi || core->epoll_fd < 0 || core->wake_fd < 0)
    return fail(CoreError::http("could not create the HTTP client"));
  epoll_event wake_event{};
  wake_event.events = EPOLLIN;
  wake_event.data.fd = core->wake_fd;
  if (epoll_ctl(core->epoll_fd, EPOLL_CTL_ADD, core->wake_fd, &wake_event) != 0)
    return fail(CoreError::http("could not create the HTTP client"));
  curl_multi_setopt(core->multi, CURLMOPT_SOCKETFUNCTION, &http_detail::on_socket);
  curl_multi_setopt(core->multi, CURLMOPT_SOCKETDATA, core.get());
  curl_multi_setopt(core->multi, CURLMOPT_TIMERFUNCTION, &http_detail::on_timer);
  curl_multi_setopt(core->multi, CURLMOPT_TIMERDATA, core.get());
  // Every running transfer gets a connection of its own (HTTP/2 included): parallel ranges
  // exist to get several connections' share where servers and networks shape each one.
  // Connections are still reused once the transfer on them has ended.
  curl_multi_setopt(core->multi, CURLMOPT_PIPELINING, CURLPIPE_NOTHING);
  ClientCore* raw = core.get();
  core->thread = std::thread([raw] { raw->run(); });
  return HttpClient(std::move(core));
}

const ClientOptions& HttpClient::options() const { return core_->options; }

asio::awaitable<CoreResult<HttpResponse>> HttpClient::send(HttpRequest request) const {
  auto sent = co_await send_until(std::move(request), std::nullopt);
  co_return std::move(*sent);
}

asio::awaitable<std::optional<CoreResult<HttpResponse>>> HttpClient::send_within(
    HttpRequest request, std::chrono::steady_clock::duration head_within) const {
  co_return co_await send_until(std::move(request), std::chrono::steady_clock::now() + head_within);
}

asio::awaitable<std::optional<CoreResult<HttpResponse>>> HttpClient::send_until(
    HttpRequest request, std::optional<std::chrono::steady_clock::time_point> until) const {
  using Sent = std::optional<CoreResult<HttpResponse>>;
  auto core = core_;
  for (const auto& [name, value] : request.headers) {
    auto checked = check_header(name, value);
    if (!checked) co_return Sent(fail(std::move(checked).error()));
  }
  if (request.range) {
    auto checked = check_header("Range", *request.range);
    if (!checked) co_return Sent(fail(std::move(checked).error()));
  }
  auto t = std::make_shared<Transfer>();
  t->due_wakes = &core->due_wakes;
  t->round_bytes = &core->round_bytes;
  t->easy = curl_easy_init();
  if (!t->easy) co_return Sent(fail(CoreError::http("could not create the request")));
  auto configured = http_detail::configure(*core, *t, request);
  if (!configured) co_return Sent(fail(std::move(configured).error()));

  // Ends the transfer when this wait is abandoned (task aborted).
  struct Guard {
    ClientCore* core;
    std::shared_ptr<Transfer> t;
    bool armed = true;
    ~Guard() {
      if (armed) http_detail::abandon(*core, t);
    }
  } guard{core.get(), t};

  core->post(&ClientCore::adds, t);
  auto ready = [&] { return t->head_ready || t->done; };
  // The guard ends a transfer whose head did not come in time.
  if (!co_await runtime_detail::park(t, t->mu, t->waiters, ready, until)) co_return std::nullopt;
  std::unique_lock lk(t->mu);
  if (!t->head_ready) {
    auto err = CoreError::http(t->error.empty() ? "request failed" : t->error);
    lk.unlock();
    co_return Sent(fail(std::move(err)));
  }
  lk.unlock();
  guard.armed = false;
  co_return Sent(HttpResponse(core, t));
}

HttpResponse::HttpResponse(std::shared_ptr<ClientCore> core, std::shared_ptr<Transfer> t)
    : core_(std::move(core)), t_(std::move(t)) {
  std::lock_guard lk(t_->mu);
  status_ = t_->status;
  reason_ = t_->reason;
  url_ = t_->url;
  headers_ = t_->headers;
}

HttpResponse::HttpResponse(HttpResponse&&) noexcept = default;

HttpResponse& HttpResponse::operator=(HttpResponse&& o) noexcept {
  if (this != &o) {
    close();
    core_ = std::move(o.core_);
    t_ = std::move(o.t_);
    status_ = o.status_;
    reason_ = std::move(o.reason_);
    url_ = std::move(o.url_);
    headers_ = std::move(o.headers_);
  }
  return *this;
}

HttpResponse::~HttpResponse() { close(); }

void HttpResponse::close() {
  if (t_ && core_) http_detail::abandon(*core_, t_);
}

asio::awaitable<BodyRead> HttpResponse::read(std::optional<std::chrono::steady_clock::duration> deadline) {
  auto t = t_;
  auto core = core_;
  std::optional<std::chrono::steady_clock::time_point> until;
  if (deadline) until = std::chrono::steady_clock::now() + *deadline;
  for (;;) {
    BodyRead r;
    bool have = false, resume = false;
    {
      std::lock_guard lk(t->mu);
      t->read_until = until;
      if (t->abandoned) {
        r.kind = BodyRead::Kind::Error;
        r.error = CoreError::http("the transfer was closed");
        have = true;
      } else if (!t->blocks.empty()) {
        r.kind = BodyRead::Kind::Data;
        r.data = std::move(t->blocks.front());
        t->blocks.pop_front();
        t->queued -= r.data.size();
        if (t->paused && !t->resume_asked && t->queued <= kBodyQueueLimit / 2) {
          t->resume_asked = true;
          resume = true;
        }
        have = true;
      } else if (t->done) {
        if (t->result == CURLE_OK) {
          r.kind = BodyRead::Kind::End;
        } else {
          r.kind = BodyRead::Kind::Error;
          r.error = CoreError::http(t->error);
        }
        have = true;
      }
    }
    if (resume) core->post(&ClientCore::resumes, t);
    if (have && !r.is_data() && t->stall_armed_for) {
      t->stall_armed_for.reset();
      t->stall_timer->cancel();  // nothing more to time: let go of the transfer now
    }
    if (have) co_return r;
    auto ready = [&] { return !t->blocks.empty() || t->done || t->abandoned; };
    if (until) http_detail::arm_stall_timer(t, co_await asio::this_coro::executor, *until);
    auto woke = co_await runtime_detail::park(t, t->mu, t->waiters, ready);
    if (!woke) {
      BodyRead timed;
      timed.kind = BodyRead::Kind::TimedOut;
      co_return timed;
    }
  }
}

std::uint64_t HttpResponse::data_wakeups() const {
  if (!t_) return 0;
  std::lock_guard lk(t_->mu);
  return t_->data_wakeups;
}

void HttpResponse::recycle(std::string&& block) {
  if (!t_ || block.capacity() < kBodyBlock) return;
  block.clear();
  std::lock_guard lk(t_->mu);
  if (!t_->abandoned && t_->spare.size() < http_detail::kSpareBlocks) t_->spare.push_back(std::move(block));
}

}  // namespace wendrill_core

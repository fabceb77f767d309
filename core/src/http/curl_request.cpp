#include "http/curl_request.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <strings.h>
#include <sys/socket.h>

#include <cstdlib>
#include <string_view>

#include "http/client_core.h"
#include "http/header_check.h"
#include "net/ip_address.h"
#include "net/net_adapter.h"

namespace wendrill_core::http_detail {
namespace {

// Larger reads save little CPU and cost their size in memory per transfer.
constexpr long kReadBufferSize = 64 * 1024;

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  const std::string_view line(data, len);
  if (t->asked_with_http2 && line.starts_with("HTTP/2")) t->thread->note_http2_answer(*t);
  take_header_line(*t, line);
  return len;
}

size_t on_write(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  std::lock_guard lk(t->mu);
  if (t->abandoned) return CURL_WRITEFUNC_ERROR;
  t->mark_head_locked();
  if (len == 0) return 0;
  if (queue_full(t->body.bytes())) {
    t->paused = true;  // curl keeps this piece and offers it again on resume
    return CURL_WRITEFUNC_PAUSE;
  }
  t->body.append(data, len);
  t->thread->round_bytes += len;
  switch (reader_wake_after_append(t->body.bytes(), !t->waiters.empty(), t->wake_at.has_value())) {
    case ReaderWake::Now:
      t->waiters.wake_one();
      ++t->data_wakeups;
      t->wake_at.reset();
      break;
    case ReaderWake::Later:
      t->wake_at = std::chrono::steady_clock::now() + kReaderWakeDelay;
      if (!t->wake_listed) {
        t->wake_listed = true;
        t->thread->due_wakes.push_back(t);
      }
      break;
    case ReaderWake::None: break;
  }
  return len;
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

// Opens each connection's socket, close-on-exec, unless it would reach the program's own
// API: then none, and the transfer remembers why (curl tries the host's other addresses).
curl_socket_t on_open_socket(void* user, curlsocktype, curl_sockaddr* address) {
  auto* t = static_cast<Transfer*>(user);
  if (t->own_api && t->own_api->reached_by(&address->addr, address->addrlen)) {
    t->refused_own_api = t->own_api->text();
    return CURL_SOCKET_BAD;
  }
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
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
// would otherwise be spent again on every new connection. Any transfer thread.
CURLcode on_ssl_ctx(CURL*, void* ssl_ctx, void* user) {
  auto* core = static_cast<ClientCore*>(user);
  std::lock_guard lk(core->roots_mu);
  if (!core->ca_store) core->ca_store = load_ca_store(core->options);
  if (!core->ca_store || !X509_STORE_up_ref(core->ca_store)) return CURLE_SSL_CACERT_BADFILE;
  SSL_CTX_set_cert_store(static_cast<SSL_CTX*>(ssl_ctx), core->ca_store);
  return CURLE_OK;
}

template <class V>
bool set(CURL* e, CURLoption opt, V v) {
  return curl_easy_setopt(e, opt, v) == CURLE_OK;
}

}  // namespace

std::string origin_of(const std::string& url) {
  CURLU* u = curl_url();
  if (!u) return {};
  std::string out;
  char *scheme = nullptr, *host = nullptr, *port = nullptr;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
    out = std::string(scheme) + "://" + host + ":" + port;
    for (auto& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  curl_free(scheme);
  curl_free(host);
  curl_free(port);
  curl_url_cleanup(u);
  return out;
}

std::string device_owning(const std::string& address) {
  const auto wanted = IpAddress::parse(address);
  const auto listing = interface_addresses();
  if (!wanted || !listing) return {};
  for (const auto& entry : *listing)
    if (entry.ip == *wanted) return entry.name;
  return {};
}

CoreResult<void> configure(ClientCore& core, Transfer& t, const HttpRequest& req) {
  CURL* e = t.easy;
  const auto& o = core.options;
  t.origin = origin_of(req.url);
  bool ok = set(e, CURLOPT_URL, req.url.c_str()) && set(e, CURLOPT_PROTOCOLS_STR, "http,https") &&
            set(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https") && set(e, CURLOPT_FOLLOWLOCATION, 1L) &&
            set(e, CURLOPT_MAXREDIRS, kMaxRedirects) &&
            set(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::chrono::milliseconds(kConnectTimeout).count())) &&
            set(e, CURLOPT_MAXAGE_CONN, static_cast<long>(kPoolIdleTimeout.count())) &&
            set(e, CURLOPT_TCP_NODELAY, 1L) && set(e, CURLOPT_NOSIGNAL, 1L) && set(e, CURLOPT_SSL_VERIFYPEER, 1L) &&
            set(e, CURLOPT_SSL_VERIFYHOST, 2L) && set(e, CURLOPT_HTTP_CONTENT_DECODING, 0L) &&
            set(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1)) &&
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
  if (ok && o.own_api) {
    t.own_api = o.own_api.get();
    ok = set(e, CURLOPT_OPENSOCKETFUNCTION, &on_open_socket) && set(e, CURLOPT_OPENSOCKETDATA, &t);
  }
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

}  // namespace wendrill_core::http_detail

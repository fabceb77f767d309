#pragma once
// What the copies of one client share: its options, its trusted roots, the origins that
// speak HTTP/2 alone, and its transfer threads (http/transfer_thread.h).
//
// One thread receives about 1.5 GB/s over loopback before it is busy all the time, so a
// client drives its transfers on up to kMostTransferThreads threads (at most half the
// cores), each with a multi handle of its own. More threads than two cost more CPU per
// byte over plain HTTP (receive copies contending for memory) than they save in time. The
// first thread starts with the client; another starts only when a new transfer comes while
// every running one carries a transfer, so a client that sends one request at a time keeps
// one thread. A new transfer goes to a thread that holds an idle connection to its origin
// (one that ended a transfer there in full, and so kept its connection), else to the least
// loaded one.
//
// TLS connections are offered HTTP/1.1 alone. A request whose server closed the
// connection or refused the handshake before any answer, offered that, is asked once more
// offering HTTP/2 too (a server may speak nothing else); once such a request got its
// answer over HTTP/2, every later request to that origin offers it from the start, on
// whichever thread it runs.
//
// Thread contract: every member function may be called from any thread. The options and
// the interface fields are set before the first transfer and read-only afterwards. The
// destructor asks every transfer thread to end, joins them, then frees the roots.
#include <openssl/x509.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/thread_annotations.h"
#include "http/client_options.h"
#include "http/transfer.h"
#include "http/transfer_thread.h"

namespace wendrill_core::http_detail {

inline constexpr std::size_t kMostTransferThreads = 2;

// The transfer threads a client may run on a machine of `cores` cores.
std::size_t transfer_threads_for(unsigned cores);

struct ClientCore {
  ClientCore();
  ClientCore(const ClientCore&) = delete;
  ClientCore& operator=(const ClientCore&) = delete;
  ~ClientCore();

  ClientOptions options;
  std::string interface_spec;  // "host!IP" for CURLOPT_INTERFACE
  std::string bind_device;     // the adapter owning the local address, when one does

  // Starts the first transfer thread; false when the system refuses it.
  bool start();

  // Hands `t` to a transfer thread, which it keeps until it ends.
  void add(std::shared_ptr<Transfer> t);
  // The reader drained a held-back transfer's queue: it goes on.
  void resume(std::shared_ptr<Transfer> t);
  // The reader lets go of `t`: its queued bytes go, and its thread takes it out of curl.
  void abandon(const std::shared_ptr<Transfer>& t);
  // By a transfer thread: `t` has ended there for good; `kept_connection` when it ended
  // in full, leaving its connection idle in that thread's pool.
  void ended(const TransferThread* thread, const Transfer& t, bool kept_connection);
  // How many transfer threads run now.
  std::size_t thread_count() const { return threads_running_.load(std::memory_order_relaxed); }

  // The origins that refused HTTP/1.1 and answered over HTTP/2.
  bool offers_http2(const std::string& origin);
  void note_http2(const std::string& origin);

  // The trusted roots of every connection, loaded at the first TLS connection by whichever
  // transfer thread makes it.
  std::mutex roots_mu;
  X509_STORE* ca_store GUARDED_BY(roots_mu) = nullptr;

 private:
  struct Lane {
    std::unique_ptr<TransferThread> thread;
    std::size_t load = 0;  // transfers handed over and not yet ended
    // Per origin, the connections left idle by transfers that ended in full, and when the
    // last one was left: a hint (curl may have closed them since), spent by the next
    // transfers to that origin and forgotten once curl's pool would have closed them.
    struct Idle {
      std::size_t count = 0;
      std::chrono::steady_clock::time_point since;
    };
    std::unordered_map<std::string, Idle> idle;
  };
  Lane* pick_lane(const std::string& origin);

  const std::size_t most_threads_;
  std::atomic<std::size_t> threads_running_{0};
  std::mutex lanes_mu_;
  std::vector<Lane> lanes_ GUARDED_BY(lanes_mu_);

  std::mutex http2_mu_;
  std::unordered_set<std::string> http2_origins_ GUARDED_BY(http2_mu_);
};

}  // namespace wendrill_core::http_detail

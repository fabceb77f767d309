#pragma once
// How many connections a server gives one job's ranges. A server that caps the
// connections of a client answers the ones beyond its cap 503 or 429, or closes them
// without an answer. Such a refusal while another range of the job is being served is the
// server asking for fewer connections, not a broken attempt: the cap comes down to the
// ranges it serves, and the refused range waits for a permit, which a range that ends
// hands on. A refusal while none is served tells nothing of the cap: from then on one
// request at a time finds out, each one served letting one more go, up to the cap the
// server showed. A Retry-After holds back every request of the job until it has run out.
// Waiting ranges are let through one at a time, in the order they came: never all
// together.
//
// A server's count can be wrong for a moment (a connection that just ended still counted,
// another client's connection), and what it allows can grow. So once every permit out is
// served for a hold without a refusal, the cap rises by one, up to the job's transfers; a
// refusal of a request let out by such a rise doubles the next hold. A server that holds
// to its cap sees one more request after 2, 6, 14… seconds: never a storm.
//
// Thread contract: any transfer of the job may acquire, mark and drop permits from any
// thread; the cap's state is behind its mutex, and a waiter parks on its change.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "base/thread_annotations.h"
#include "runtime/watch.h"

namespace wendrill_core {

// The longest Retry-After a job waits for; a server asking more gets its request after
// this time.
inline constexpr std::chrono::seconds kLongestRetryAfter{600};

// How long every permit out must be served without a refusal before the cap rises by one,
// at first; each refused rise doubles it.
inline constexpr std::chrono::seconds kFirstRiseHold{2};

class ConnectionCap;

// One request's right to a connection: held from before the request is sent until its
// attempt ends, and let go when dropped.
class ConnectionPermit {
 public:
  ConnectionPermit() = default;
  ConnectionPermit(ConnectionPermit&& o) noexcept;
  ConnectionPermit& operator=(ConnectionPermit&& o) noexcept;
  ConnectionPermit(const ConnectionPermit&) = delete;
  ConnectionPermit& operator=(const ConnectionPermit&) = delete;
  ~ConnectionPermit() { release(); }

  // The answer was a 2xx that the range takes: the server serves this connection.
  void served();
  // The server refused the request (503, 429, or no answer). True when another range of
  // the job is being served meanwhile: the attempt does not count as failed. The permit
  // is let go.
  bool refused(std::optional<std::chrono::seconds> retry_after);
  void release();

 private:
  friend class ConnectionCap;
  explicit ConnectionPermit(std::shared_ptr<ConnectionCap> cap) : cap_(std::move(cap)) {}
  std::shared_ptr<ConnectionCap> cap_;
  bool served_ = false;
};

class ConnectionCap : public std::enable_shared_from_this<ConnectionCap> {
 public:
  // At most `most` connections at once (the job's transfers); `first_hold` is the first
  // hold before a rise.
  static std::shared_ptr<ConnectionCap> make(std::size_t most,
                                             std::chrono::steady_clock::duration first_hold = kFirstRiseHold);
  ConnectionCap(const ConnectionCap&) = delete;
  ConnectionCap& operator=(const ConnectionCap&) = delete;

  // Waits for a permit: the cap allows one more request, no Retry-After holds requests
  // back, and every range that asked earlier has its permit.
  boost::asio::awaitable<ConnectionPermit> acquire();

  // How many requests may be out at once now; for tests and logs.
  std::size_t limit() const;
  // The ranges being served now.
  std::size_t serving() const;

 private:
  friend class ConnectionPermit;
  ConnectionCap(std::size_t most, std::chrono::steady_clock::duration first_hold,
                std::pair<WatchSender<std::uint64_t>, WatchReceiver<std::uint64_t>> changes);
  void notify_locked();  // with mutex_ held
  void forget_ticket(std::uint64_t ticket);

  // Raises the limit by one when every permit out is served, a waiter is at the front
  // and the hold since the last refusal or rise has run out; with mutex_ held. Else the
  // time at which it may, if that is all it waits for.
  std::optional<std::chrono::steady_clock::time_point> rise_locked(std::chrono::steady_clock::time_point now);

  const std::size_t most_;  // the job's transfers
  mutable std::mutex mutex_;
  std::size_t ceiling_ GUARDED_BY(mutex_);  // the most the server has shown it allows
  std::size_t limit_ GUARDED_BY(mutex_);    // requests allowed out now
  std::size_t holding_ GUARDED_BY(mutex_) = 0;
  std::size_t serving_ GUARDED_BY(mutex_) = 0;
  std::chrono::steady_clock::time_point not_before_ GUARDED_BY(mutex_){};
  std::chrono::steady_clock::time_point rise_at_ GUARDED_BY(mutex_){};
  std::chrono::steady_clock::duration hold_ GUARDED_BY(mutex_);
  bool rose_ GUARDED_BY(mutex_) = false;  // a rise's requests are not all served yet
  std::uint64_t next_ticket_ GUARDED_BY(mutex_) = 0;
  std::deque<std::uint64_t> queue_ GUARDED_BY(mutex_);  // waiting acquires, in order
  std::uint64_t changes_ GUARDED_BY(mutex_) = 0;
  // Carries changes_, sent under mutex_; waiters park on the receiver.
  WatchSender<std::uint64_t> changes_tx_;
  WatchReceiver<std::uint64_t> changes_rx_;
};

}  // namespace wendrill_core

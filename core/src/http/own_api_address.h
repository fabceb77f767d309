#pragma once
// Where this program serves its own local API, which no request a client sends may
// reach: a link, a redirect, a playlist's segment or key could otherwise have the program
// fetch its own job list (every link, path and header) into a download folder. The check
// is made on the address each new connection is about to connect to, after the host name
// is resolved, so every spelling of an address (127.1, 0, 2130706433, [::ffff:127.0.0.1])
// counts as the address it names.
//
// Thread contract: `set` is called by the process that serves the API, once it is bound
// and before it listens; `reached_by` and `text` are called by the transfer threads of
// every client that shares the value. All members may be called from any thread.
#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "base/thread_annotations.h"
#include "net/ip_address.h"

namespace wendrill_core {

class OwnApiAddress {
 public:
  void set(const IpAddress& ip, std::uint16_t port);
  // Whether a connection to `peer` (an IPv4 or IPv6 socket address of `length` bytes)
  // would reach the API. False while no address is set.
  bool reached_by(const sockaddr* peer, socklen_t length) const;
  // "127.0.0.1:4173" or "[::1]:4173"; empty while no address is set.
  std::string text() const;

 private:
  mutable std::mutex mu_;
  std::optional<IpAddress> ip_ GUARDED_BY(mu_);
  std::uint16_t port_ GUARDED_BY(mu_) = 0;
};

// The error of a request refused for reaching the API at `address` (OwnApiAddress::text).
std::string own_api_refusal_text(const std::string& address);

// Whether a connection to `peer` port `peer_port` reaches a listener bound to `listener`
// port `listener_port`. An IPv4 address mapped into IPv6 counts as the IPv4 address; a
// connection to the unspecified address (0.0.0.0, ::) reaches this machine, and a listener
// on it takes the connections to every address `is_local` names and to loopback.
bool reaches_listener(const IpAddress& peer, std::uint16_t peer_port, const IpAddress& listener,
                      std::uint16_t listener_port, const std::function<bool(const IpAddress&)>& is_local);

}  // namespace wendrill_core

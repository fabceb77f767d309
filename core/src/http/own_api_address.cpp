#include "http/own_api_address.h"

#include <netinet/in.h>

#include <algorithm>
#include <cstring>

#include "net/net_adapter.h"

namespace wendrill_core {
namespace {

// ::ffff:a.b.c.d as a.b.c.d: a connection to it over IPv6 reaches the IPv4 listener.
IpAddress unmapped(const IpAddress& ip) {
  if (ip.is_v4()) return ip;
  const auto& b = ip.bytes();
  const bool mapped =
      std::all_of(b.begin(), b.begin() + 10, [](std::uint8_t x) { return x == 0; }) && b[10] == 0xFF && b[11] == 0xFF;
  if (!mapped) return ip;
  return IpAddress::v4({b[12], b[13], b[14], b[15]});
}

bool unspecified(const IpAddress& ip) {
  const auto& b = ip.bytes();
  return std::all_of(b.begin(), b.begin() + (ip.is_v4() ? 4 : 16), [](std::uint8_t x) { return x == 0; });
}

bool loopback(const IpAddress& ip) {
  if (ip.is_v4()) return ip.bytes()[0] == 127;
  const auto& b = ip.bytes();
  return std::all_of(b.begin(), b.begin() + 15, [](std::uint8_t x) { return x == 0; }) && b[15] == 1;
}

bool on_this_machine(const IpAddress& ip) {
  const auto listing = interface_addresses();
  // Without the listing every address may be this machine's.
  if (!listing) return true;
  return std::any_of(listing->begin(), listing->end(), [&](const InterfaceAddress& a) { return unmapped(a.ip) == ip; });
}

}  // namespace

std::string own_api_refusal_text(const std::string& address) {
  return "refused to connect to " + address + ", the program's own API";
}

bool reaches_listener(const IpAddress& peer, std::uint16_t peer_port, const IpAddress& listener,
                      std::uint16_t listener_port, const std::function<bool(const IpAddress&)>& is_local) {
  if (peer_port != listener_port) return false;
  const IpAddress to = unmapped(peer);
  const IpAddress at = unmapped(listener);
  if (unspecified(to)) return true;
  if (unspecified(at)) return loopback(to) || is_local(to);
  return to == at;
}

void OwnApiAddress::set(const IpAddress& ip, std::uint16_t port) {
  std::lock_guard lock(mu_);
  ip_ = ip;
  port_ = port;
}

bool OwnApiAddress::reached_by(const sockaddr* peer, socklen_t length) const {
  std::optional<IpAddress> ip;
  std::uint16_t port = 0;
  {
    std::lock_guard lock(mu_);
    if (!ip_) return false;
    ip = ip_;
    port = port_;
  }
  if (peer->sa_family == AF_INET && length >= sizeof(sockaddr_in)) {
    sockaddr_in in{};
    std::memcpy(&in, peer, sizeof in);
    std::array<std::uint8_t, 4> b{};
    std::memcpy(b.data(), &in.sin_addr, 4);
    return reaches_listener(IpAddress::v4(b), ntohs(in.sin_port), *ip, port, on_this_machine);
  }
  if (peer->sa_family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
    sockaddr_in6 in6{};
    std::memcpy(&in6, peer, sizeof in6);
    std::array<std::uint8_t, 16> b{};
    std::memcpy(b.data(), &in6.sin6_addr, 16);
    return reaches_listener(IpAddress::v6(b), ntohs(in6.sin6_port), *ip, port, on_this_machine);
  }
  return false;
}

std::string OwnApiAddress::text() const {
  std::lock_guard lock(mu_);
  if (!ip_) return {};
  const std::string host = ip_->is_v4() ? ip_->to_string() : "[" + ip_->to_string() + "]";
  return host + ":" + std::to_string(port_);
}

}  // namespace wendrill_core

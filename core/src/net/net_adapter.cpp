/*
 * Lists the system's interface addresses, reduces them to usable IPv4 adapters with a metered
 * flag, and looks up the chosen bond addresses among them. list_adapters reads the listing first
 * and asks for the metered table only if that worked; usable_adapters then joins the two by
 * address. resolve_bond_adapters hands the result to resolve_bond_adapters_among, which also keeps
 * chosen addresses that no adapter has.
 */
#include "net/net_adapter.h"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include "base/white_space.h"
#include "net/metered_probe.h"

namespace wendrill_core {
namespace {

bool usable_v4(const IpAddress& ip) {
  if (!ip.is_v4()) return false;
  const auto& b = ip.bytes();
  if (b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0) return false;
  if (b[0] == 127) return false;
  if (b[0] == 169 && b[1] == 254) return false;
  return true;
}

}  // namespace

std::optional<std::vector<InterfaceAddress>> interface_addresses() {
  ifaddrs* head = nullptr;
  if (::getifaddrs(&head) != 0) return std::nullopt;
  std::vector<InterfaceAddress> out;
  for (const ifaddrs* it = head; it != nullptr; it = it->ifa_next) {
    // getifaddrs also reports interfaces that have no address, with a null ifa_addr.
    if (it->ifa_addr == nullptr || it->ifa_name == nullptr) continue;
    if (it->ifa_addr->sa_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
      std::array<std::uint8_t, 4> b{};
      // sin_addr is already in network order, the order IpAddress keeps, so the bytes are copied
      // without a swap.
      std::memcpy(b.data(), &sin->sin_addr, 4);
      out.push_back({it->ifa_name, IpAddress::v4(b)});
    } else if (it->ifa_addr->sa_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(it->ifa_addr);
      std::array<std::uint8_t, 16> b{};
      std::memcpy(b.data(), &sin6->sin6_addr, 16);
      out.push_back({it->ifa_name, IpAddress::v6(b)});
    }
  }
  ::freeifaddrs(head);
  return out;
}

std::vector<NetAdapter> usable_adapters(const std::vector<InterfaceAddress>& listing, const MeteredTable& metered) {
  std::vector<NetAdapter> out;
  for (const auto& entry : listing) {
    if (!usable_v4(entry.ip)) continue;
    // Name and address must both match, so one address on two interfaces stays as two entries.
    const bool seen = std::any_of(out.begin(), out.end(),
                                  [&](const NetAdapter& a) { return a.name == entry.name && a.ip == entry.ip; });
    if (seen) continue;
    const auto flag = metered.find(entry.ip);
    // An address missing from the table counts as not metered.
    out.push_back({entry.name, entry.ip, flag != metered.end() && flag->second});
  }
  // std::string compares as unsigned bytes, so a prefix sorts first.
  std::stable_sort(out.begin(), out.end(), [](const NetAdapter& a, const NetAdapter& b) { return a.name < b.name; });
  return out;
}

std::vector<NetAdapter> list_adapters(const MeteredTableSource& source) {
  auto listing = interface_addresses();
  if (!listing) return {};
  const MeteredTable metered = source ? source() : probe_metered_adapters();
  return usable_adapters(*listing, metered);
}

std::vector<NetAdapter> resolve_bond_adapters_among(const std::vector<NetAdapter>& listed,
                                                    const std::vector<std::string>& chosen,
                                                    const std::vector<std::string>& marked) {
  std::vector<NetAdapter> out;
  for (const auto& raw : chosen) {
    const std::string_view wanted = trim_white_space(raw);
    const auto ip = IpAddress::parse(wanted);
    if (!ip) continue;  // an adapter name written here is not an address
    NetAdapter adapter{ip->to_string(), *ip, false};
    // If several listed adapters share the address, the first one gives the name and the flag.
    const auto hit = std::find_if(listed.begin(), listed.end(), [&](const NetAdapter& a) { return a.ip == *ip; });
    if (hit != listed.end()) {
      adapter.name = hit->name;
      adapter.metered = hit->metered;
    }
    // The setting can add the metered mark but never clears one the adapter already has. Trimmed
    // texts are compared, not parsed addresses, so an IPv6 address has to be spelled alike in both
    // lists.
    if (!adapter.metered) {
      adapter.metered = std::any_of(marked.begin(), marked.end(),
                                    [&](const std::string& m) { return trim_white_space(m) == wanted; });
    }
    // Only the address counts here: the first of two equal choices stays, and the result follows
    // the order of the settings.
    const bool dup = std::any_of(out.begin(), out.end(), [&](const NetAdapter& a) { return a.ip == adapter.ip; });
    if (!dup) out.push_back(std::move(adapter));
  }
  return out;
}

std::vector<NetAdapter> resolve_bond_adapters(const std::vector<std::string>& chosen,
                                              const std::vector<std::string>& marked,
                                              const MeteredTableSource& source) {
  // The list holds IPv4 only, so a chosen IPv6 address keeps its own text as name. If the listing
  // fails, the list is empty and the chosen addresses still come back, metered only where marked.
  return resolve_bond_adapters_among(list_adapters(source), chosen, marked);
}

}  // namespace wendrill_core

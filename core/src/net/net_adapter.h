#pragma once
// Local network adapters the engine can bind to, and the bond adapters the
// settings choose.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "net/ip_address.h"

namespace wendrill_core {

// One usable local address of an adapter.
struct NetAdapter {
  std::string name;  // interface name; for a bond address no adapter has, the address text
  IpAddress ip;
  bool metered = false;

  bool operator==(const NetAdapter&) const = default;
};

// One unicast address of one interface, as the system lists them.
struct InterfaceAddress {
  std::string name;
  IpAddress ip;
};

// Metered flag per local address, from one probe run.
using MeteredTable = std::map<IpAddress, bool>;
// Runs the probe once and gives its per-address table (a seam for tests).
using MeteredTableSource = std::function<MeteredTable()>;

// Every unicast address of every interface in the system's order, or nothing
// when the listing fails.
std::optional<std::vector<InterfaceAddress>> interface_addresses();

// The usable IPv4 entries of a listing (no 0.0.0.0, 127/8 or 169.254/16),
// each with its metered flag, duplicates of name and address dropped, sorted
// stably by the bytes of the name.
std::vector<NetAdapter> usable_adapters(const std::vector<InterfaceAddress>& listing, const MeteredTable& metered);

// The usable adapters of this machine; runs the metered probe once (through
// `source` when given). Empty when the listing fails, without probing.
// Blocks up to the probe's wait: never call it on an async worker.
std::vector<NetAdapter> list_adapters(const MeteredTableSource& source = {});

// The bond adapters for the settings' `bonding_links` (`chosen`) and
// `bonding_metered` (`marked`), both address texts, among `listed`.
std::vector<NetAdapter> resolve_bond_adapters_among(const std::vector<NetAdapter>& listed,
                                                    const std::vector<std::string>& chosen,
                                                    const std::vector<std::string>& marked);

// The same among `list_adapters()`.
std::vector<NetAdapter> resolve_bond_adapters(const std::vector<std::string>& chosen,
                                              const std::vector<std::string>& marked,
                                              const MeteredTableSource& source = {});

}  // namespace wendrill_core

#pragma once
// NetworkManager over the system bus: which local addresses sit on a
// metered connection, and whether the primary connection is metered.
#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "net/ip_address.h"

namespace wendrill {

struct MeteredView {
  // Every address of every device with its device's verdict; one entry per address.
  std::vector<std::pair<wendrill_core::IpAddress, bool>> addresses;
  // The primary connection's verdict; nothing without a primary connection.
  std::optional<bool> default_metered;
};

// NMMetered values YES (1) and GUESS_YES (3) count as metered.
bool nm_metered_counts(std::uint32_t value);

// Asks NetworkManager, all calls together within `budget`. Nothing when there
// is no system bus or no NetworkManager on it.
std::optional<MeteredView> query_network_manager(std::chrono::milliseconds budget);

}  // namespace wendrill

/*
 * Checks how raw interface addresses become the adapters a download can be spread over.
 * usable_adapters filters and sorts a listing and joins it with the metered table; list_adapters
 * does this for the real machine with a probe passed in. resolve_bond_adapters_among then matches
 * the user's chosen texts against listed adapters. The tests use fixed listings except for one,
 * which reads the machine's own.
 */
#include "net/net_adapter.h"

#include <gtest/gtest.h>

namespace wendrill_core {
namespace {

// Meant for valid literals only, as the parse result is not checked.
IpAddress adapter_ip(const char* text) { return *IpAddress::parse(text); }

TEST(UsableAdapters, FiltersDeduplicatesAndSortsByNameBytes) {
  const std::vector<InterfaceAddress> listing = {
      {"wlan0", adapter_ip("192.168.1.7")}, {"eth0", adapter_ip("10.0.0.2")},
      {"eth0", adapter_ip("10.0.0.3")},  // second address of one adapter keeps its place
      {"eth0", adapter_ip("10.0.0.2")},  // same name and address again
      {"lo", adapter_ip("127.0.0.1")},      {"lo", adapter_ip("127.8.9.1")},
      {"usb0", adapter_ip("169.254.10.1")}, {"any", adapter_ip("0.0.0.0")},
      {"eth0", adapter_ip("fe80::1")},      {"eth0", adapter_ip("2001:db8::5")},
      {"eth", adapter_ip("172.16.0.1")},     // a prefix of a longer name sorts first
      {"Wlan1", adapter_ip("192.168.2.9")},  // capitals before small letters
      {"wlan0", adapter_ip("169.253.1.1")},  // just outside link-local
      {"tun0", adapter_ip("10.0.0.2")},      // same address, other name
  };
  const MeteredTable metered = {
      {adapter_ip("10.0.0.3"), true}, {adapter_ip("192.168.1.7"), false}, {adapter_ip("127.0.0.1"), true}};
  const std::vector<NetAdapter> expected = {
      {"Wlan1", adapter_ip("192.168.2.9"), false}, {"eth", adapter_ip("172.16.0.1"), false},
      {"eth0", adapter_ip("10.0.0.2"), false},     {"eth0", adapter_ip("10.0.0.3"), true},
      {"tun0", adapter_ip("10.0.0.2"), false},     {"wlan0", adapter_ip("192.168.1.7"), false},
      {"wlan0", adapter_ip("169.253.1.1"), false},
  };
  EXPECT_EQ(usable_adapters(listing, metered), expected);
}

TEST(ListAdapters, ThisMachineHasNoLoopbackEntry) {
  const auto listing = interface_addresses();
  ASSERT_TRUE(listing.has_value());
  bool saw_loopback = false;
  // Makes sure that the system reports a loopback address at all; otherwise its absence from the
  // adapters below would prove nothing.
  for (const auto& a : *listing) saw_loopback |= a.ip == adapter_ip("127.0.0.1");
  EXPECT_TRUE(saw_loopback) << "the system listing has lo";
  int probes = 0;
  const auto adapters = list_adapters([&] {
    ++probes;
    return MeteredTable{};
  });
  // One probe serves the whole list, however many adapters there are.
  EXPECT_EQ(probes, 1);
  for (const auto& a : adapters) {
    EXPECT_TRUE(a.ip.is_v4());
    // The whole 127.x.x.x range is loopback, so the first byte is enough to tell.
    EXPECT_NE(a.ip.bytes()[0], 127);
  }
}

TEST(ResolveBondAdapters, Table) {
  const std::vector<NetAdapter> listed = {
      {"eth0", adapter_ip("10.0.0.2"), false},
      {"wlan0", adapter_ip("192.168.1.7"), true},
  };
  // chosen holds the user's addresses as text and marked those the user calls metered. The
  // resulting flag is true if either the listing or a mark says so: wlan0 is metered without a
  // mark, and eth0 becomes metered through one.
  struct Case {
    const char* what;
    std::vector<std::string> chosen;
    std::vector<std::string> marked;
    std::vector<NetAdapter> expected;
  } cases[] = {
      {"listed addresses take the adapter's name and flag",
       {"10.0.0.2", " 192.168.1.7\t"},
       {},
       {{"eth0", adapter_ip("10.0.0.2"), false}, {"wlan0", adapter_ip("192.168.1.7"), true}}},
      {"an adapter name is not an address", {"eth0", "10.0.0.2"}, {}, {{"eth0", adapter_ip("10.0.0.2"), false}}},
      {"an address no adapter has is named by its text",
       {"10.9.9.9", "10.9.9.8"},
       {"10.9.9.9"},
       {{"10.9.9.9", adapter_ip("10.9.9.9"), true}, {"10.9.9.8", adapter_ip("10.9.9.8"), false}}},
      {"marked entries match as trimmed text", {"10.0.0.2 "}, {"  10.0.0.2"}, {{"eth0", adapter_ip("10.0.0.2"), true}}},
      {"an IPv6 address in another form does not match",
       {"2001:db8::1"},
       {"2001:DB8:0::1"},
       {{"2001:db8::1", adapter_ip("2001:db8::1"), false}}},
      {"the same address twice keeps the first",
       {"10.0.0.2", "10.0.0.2", " 10.0.0.2"},
       {},
       {{"eth0", adapter_ip("10.0.0.2"), false}}},
      {"a leading zero does not parse", {"10.0.0.02"}, {"10.0.0.02"}, {}},
      {"the chosen order holds",
       {"192.168.1.7", "10.0.0.2"},
       {},
       {{"wlan0", adapter_ip("192.168.1.7"), true}, {"eth0", adapter_ip("10.0.0.2"), false}}},
  };
  for (const auto& c : cases) {
    // Marks are compared as trimmed text and not as parsed addresses, which is why 2001:DB8:0::1
    // does not mark 2001:db8::1.
    EXPECT_EQ(resolve_bond_adapters_among(listed, c.chosen, c.marked), c.expected) << c.what;
  }
  // With no adapters listed at all, each parseable entry still gives one adapter.
  EXPECT_EQ(resolve_bond_adapters_among({}, {"10.0.0.2", "x"}, {}),
            (std::vector<NetAdapter>{{"10.0.0.2", adapter_ip("10.0.0.2"), false}}));
}

}  // namespace
}  // namespace wendrill_core

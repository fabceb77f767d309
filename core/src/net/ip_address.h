#pragma once
// An IPv4 or IPv6 address as a plain value, with the strict text forms the
// adapter settings and the metered probe use.
#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace wendrill_core {

class IpAddress {
 public:
  enum class Family : std::uint8_t { V4, V6 };

  static IpAddress v4(std::array<std::uint8_t, 4> octets);
  static IpAddress v6(const std::array<std::uint8_t, 16>& bytes);

  // The whole text must be an address: dotted-decimal IPv4 (four parts of
  // 0 to 255, no leading zeros), else IPv6 text. No white space, no scope.
  static std::optional<IpAddress> parse(std::string_view text);

  Family family() const { return family_; }
  bool is_v4() const { return family_ == Family::V4; }
  // Network-order bytes; only the first four count for IPv4.
  const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }

  // Dotted decimal, or the RFC 5952 form for IPv6.
  std::string to_string() const;

  auto operator<=>(const IpAddress&) const = default;

 private:
  Family family_ = Family::V4;
  std::array<std::uint8_t, 16> bytes_{};
};

}  // namespace wendrill_core

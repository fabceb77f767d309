#include "net/ip_address.h"

#include <arpa/inet.h>

#include <cstring>

namespace wendrill_core {

IpAddress IpAddress::v4(std::array<std::uint8_t, 4> octets) {
  IpAddress a;
  a.family_ = Family::V4;
  std::memcpy(a.bytes_.data(), octets.data(), 4);
  return a;
}

IpAddress IpAddress::v6(const std::array<std::uint8_t, 16>& bytes) {
  IpAddress a;
  a.family_ = Family::V6;
  a.bytes_ = bytes;
  return a;
}

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
  // inet_pton needs a terminated string; an embedded NUL must not cut the text short.
  if (text.empty() || text.size() > 64 || text.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string s(text);
  std::array<std::uint8_t, 4> v4b{};
  // glibc's inet_pton refuses leading zeros, octal and short forms for AF_INET.
  if (inet_pton(AF_INET, s.c_str(), v4b.data()) == 1) return v4(v4b);
  std::array<std::uint8_t, 16> v6b{};
  if (inet_pton(AF_INET6, s.c_str(), v6b.data()) == 1) return v6(v6b);
  return std::nullopt;
}

std::string IpAddress::to_string() const {
  char buf[INET6_ADDRSTRLEN] = {};
  const int af = is_v4() ? AF_INET : AF_INET6;
  if (inet_ntop(af, bytes_.data(), buf, sizeof buf) == nullptr) return {};
  return buf;
}

}  // namespace wendrill_core

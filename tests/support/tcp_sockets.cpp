/*
 * Counts TCP sockets on a local port by scanning the kernel's tables for both IP versions, and
 * tries a plain connect to see whether a server accepts. Each count is a snapshot, so a test
 * waiting for a change has to ask again.
 */
#include "support/tcp_sockets.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <string_view>

namespace wendrill_test {

namespace {

// Sockets on local port `port` in one of the kernel's states (hex, as the tables write them).
std::size_t sockets_on_port(std::uint16_t port, std::initializer_list<std::string_view> states) {
  std::size_t count = 0;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // column names
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      const auto colon = local.rfind(':');
      // The local column is address:port in hex: in 0100007F:1F90 the part after the colon, read
      // in base 16, is port 8080.
      if (colon == std::string::npos || std::stoul(local.substr(colon + 1), nullptr, 16) != port) continue;
      for (const auto s : states) count += state == s;
    }
  }
  return count;
}

}  // namespace

std::size_t established_on_port(std::uint16_t port) { return sockets_on_port(port, {"01"}); }

std::size_t server_sides_open_on_port(std::uint16_t port) { return sockets_on_port(port, {"01", "08"}); }

bool accepts_connections(const std::string& address, std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  ::inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
  // The connection is closed right away, but a server that counts its connections can see this one
  // too.
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  ::close(fd);
  return ok;
}

}  // namespace wendrill_test

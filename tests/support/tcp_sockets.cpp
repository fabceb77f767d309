#include "support/tcp_sockets.h"

#include <fstream>
#include <sstream>
#include <string>

namespace wendrill_test {

std::size_t established_on_port(std::uint16_t port) {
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
      if (colon == std::string::npos || std::stoul(local.substr(colon + 1), nullptr, 16) != port) continue;
      if (state == "01") ++count;  // ESTABLISHED
    }
  }
  return count;
}

}  // namespace wendrill_test

#pragma once
// The machine's TCP sockets as the kernel lists them (/proc/net/tcp and tcp6), for tests
// that must see a connection closed by its other end; and whether a server is up.
#include <cstddef>
#include <cstdint>
#include <string>

namespace wendrill_test {

// Sockets whose local port is `port` that are established: on a server's port, its
// connections that no client has closed yet.
std::size_t established_on_port(std::uint16_t port);
// The same with the ones closed by the client only (CLOSE_WAIT): the connections a server
// has not closed yet.
std::size_t server_sides_open_on_port(std::uint16_t port);

// Whether a TCP connection to the IPv4 `address` and `port` is accepted now.
bool accepts_connections(const std::string& address, std::uint16_t port);

}  // namespace wendrill_test

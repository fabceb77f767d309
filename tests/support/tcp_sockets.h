#pragma once
// The machine's TCP sockets as the kernel lists them (/proc/net/tcp and tcp6), for tests
// that must see a connection closed by its other end.
#include <cstddef>
#include <cstdint>

namespace wendrill_test {

// Sockets whose local port is `port` that are established: on a server's port, its
// connections that no client has closed yet.
std::size_t established_on_port(std::uint16_t port);

}  // namespace wendrill_test

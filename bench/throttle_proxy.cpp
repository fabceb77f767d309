// A TCP proxy for the benchmarks: every accepted connection is relayed to the target with
// each direction held to RATE bytes per second, like a network or server that shapes each
// connection. Runs until killed.
//   throttle_proxy --listen PORT --target PORT [--rate BPS]   (127.0.0.1 on both sides)
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// What a connection may send at once before the pacing holds it.
constexpr std::size_t kBurst = 32 * 1024;
constexpr std::size_t kPiece = 16 * 1024;

// Copies from `from` to `to`, never more than burst + rate × elapsed bytes so far.
asio::awaitable<void> relay(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to, double rate) {
  std::array<char, kPiece> buf;
  const auto start = Clock::now();
  double sent = 0;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  for (;;) {
    const std::size_t n =
        co_await from->async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    if (ec || n == 0) break;
    const double allowed_at = (sent + static_cast<double>(n) - kBurst) / rate;  // seconds after start
    if (allowed_at > 0) {
      timer.expires_at(start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(allowed_at)));
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    co_await asio::async_write(*to, asio::buffer(buf.data(), n), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    sent += static_cast<double>(n);
  }
  to->shutdown(tcp::socket::shutdown_send, ec);
  from->shutdown(tcp::socket::shutdown_receive, ec);
}

asio::awaitable<void> serve(tcp::socket client, tcp::endpoint target, double rate) {
  auto down = std::make_shared<tcp::socket>(std::move(client));
  auto up = std::make_shared<tcp::socket>(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  co_await up->async_connect(target, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  down->set_option(tcp::no_delay(true), ec);
  up->set_option(tcp::no_delay(true), ec);
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, relay(down, up, rate), asio::detached);
  asio::co_spawn(ex, relay(up, down, rate), asio::detached);
}

asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, tcp::endpoint target, double rate) {
  for (;;) {
    tcp::socket s = co_await acceptor.async_accept(asio::use_awaitable);
    asio::co_spawn(acceptor.get_executor(), serve(std::move(s), target, rate), asio::detached);
  }
}

}  // namespace

int main(int argc, char** argv) {
  unsigned long listen_port = 0, target_port = 0;
  double rate = 5e6;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--listen")
      listen_port = std::strtoul(argv[i + 1], nullptr, 10);
    else if (a == "--target")
      target_port = std::strtoul(argv[i + 1], nullptr, 10);
    else if (a == "--rate")
      rate = std::strtod(argv[i + 1], nullptr);
  }
  if (listen_port == 0 || target_port == 0 || rate <= 0) {
    std::fprintf(stderr, "usage: throttle_proxy --listen PORT --target PORT [--rate BPS]\n");
    return 2;
  }
  asio::io_context io(1);
  const auto loopback = asio::ip::make_address("127.0.0.1");
  tcp::acceptor acceptor(io, tcp::endpoint(loopback, static_cast<unsigned short>(listen_port)));
  asio::co_spawn(io, accept_loop(acceptor, tcp::endpoint(loopback, static_cast<unsigned short>(target_port)), rate),
                 asio::detached);
  std::printf("listening %lu\n", listen_port);
  std::fflush(stdout);
  io.run();
  return 0;
}

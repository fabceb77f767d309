#pragma once
// The HTTP client of the update check and install, and a way to run its
// requests from a plain thread (the update threads are not runtime threads).
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <exception>
#include <optional>
#include <string>

#include "base/result.h"
#include "http/client.h"

namespace wendrill {

// User agent "Wendrill-Updater/<version>", `timeout` for each whole request
// with its answer, certificate checks, redirects and proxies as usual. The
// error reads "could not create HTTP client: …".
wendrill_core::Result<wendrill_core::HttpClient, std::string> updater_client(std::chrono::seconds timeout);

// The client's own words for a failed request ("Couldn't connect to server").
std::string client_error_text(const wendrill_core::CoreError& error);

namespace update_detail {
template <class T>
boost::asio::awaitable<void> store_into(boost::asio::awaitable<T> body, std::optional<T>* out) {
  out->emplace(co_await std::move(body));
}
}  // namespace update_detail

// Runs `body` to completion on a private io_context on the calling thread.
template <class T>
T run_on_this_thread(boost::asio::awaitable<T> body) {
  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);  // the body parks on the client's own thread
  std::optional<T> out;
  std::exception_ptr failure;
  boost::asio::co_spawn(io, update_detail::store_into(std::move(body), &out), [&](std::exception_ptr e) {
    failure = e;
    work.reset();
  });
  io.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*out);
}

}  // namespace wendrill

#pragma once
// How an engine HTTP client is built.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace wendrill_core {

inline constexpr const char* kEngineUserAgent = "Wendrill/1.0 (chunked download manager)";

struct ClientOptions {
  std::string user_agent;  // empty: none of our own
  long max_redirects = 10;
  std::chrono::milliseconds connect_timeout{20'000};  // TCP connect and TLS handshake
  std::chrono::seconds pool_idle_timeout{90};         // idle pooled connections are closed after this
  // Limit on each whole request, the reading of the answer included; none: no limit.
  std::optional<std::chrono::milliseconds> total_timeout;
  bool tcp_nodelay = true;
  // Local (source) IPv4 or IPv6 address of every connection; none: the system's choice.
  std::optional<std::string> local_address;
  // Certificates (PEM) trusted beside the system's roots; only tests and benchmarks set it,
  // for servers with a certificate authority of their own.
  std::optional<std::filesystem::path> extra_ca_file;
};

ClientOptions& with_engine_user_agent(ClientOptions& options);
// The engine's main client: user agent, 10 redirects, 20 s connect, 90 s idle, no delay.
ClientOptions engine_client_options();

}  // namespace wendrill_core

#pragma once
// How an engine HTTP client is built.
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "http/own_api_address.h"

namespace wendrill_core {

// The user agents the program sends: every engine client's, and the new-download forms'
// link size probe's.
inline constexpr const char* kEngineUserAgent = "Wendrill/1.0 (chunked download manager)";
inline constexpr const char* kSizeProbeUserAgent = "Wendrill/1.0";

struct ClientOptions {
  std::string user_agent;  // empty: none of our own
  // Limit on each whole request, the reading of the answer included; none: no limit.
  std::optional<std::chrono::milliseconds> total_timeout;
  // Local (source) IPv4 or IPv6 address of every connection; none: the system's choice.
  std::optional<std::string> local_address;
  // Certificates (PEM) trusted beside the system's roots; only tests and benchmarks set it,
  // for servers with a certificate authority of their own.
  std::optional<std::filesystem::path> extra_ca_file;
  // Where the program's own API listens, shared by every client that must never reach it
  // (the engine's): the process that serves the API sets it once bound. None: unchecked.
  std::shared_ptr<OwnApiAddress> own_api;
};

ClientOptions& with_engine_user_agent(ClientOptions& options);
// The engine's main client: the engine's user agent. Every client follows 10 redirects,
// gives a connection 20 s to open and keeps an idle one 90 s (http/curl_request.h).
ClientOptions engine_client_options();

}  // namespace wendrill_core

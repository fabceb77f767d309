/*
 * Builds the HTTP client for update work and words its errors. A failed build goes through
 * client_error_text, so its message uses the wording a failed request would get.
 */
#include "update/updater_client.h"

#include "app/version.h"

namespace wendrill {

wendrill_core::Result<wendrill_core::HttpClient, std::string> updater_client(std::chrono::seconds timeout) {
  wendrill_core::ClientOptions options;
  options.user_agent = std::string("Wendrill-Updater/") + kVersion;
  options.total_timeout = timeout;
  auto built = wendrill_core::HttpClient::build(std::move(options));
  if (!built) return wendrill_core::fail("could not create HTTP client: " + client_error_text(built.error()));
  return std::move(*built);
}

std::string client_error_text(const wendrill_core::CoreError& error) {
  // Http errors keep their own text; the other kinds are worded by error_message.
  return error.is(wendrill_core::CoreError::Kind::Http) ? error.text() : wendrill_core::error_message(error);
}

}  // namespace wendrill

/*
 * Makes the secret that window processes show, passes it on as an environment entry, takes it out
 * again in the child and compares an offered one with it. The token is text, so it fits both an
 * environment entry and a header.
 */
#include "platform/window_token.h"

#include <openssl/crypto.h>
#include <sys/random.h>

#include <array>
#include <cstdlib>
#include <cstring>

namespace wendrill {

namespace {
constexpr const char* kWindowTokenVariable = "WENDRILL_WINDOW_TOKEN";
}  // namespace

std::string make_window_token() {
  std::array<unsigned char, 32> bytes{};
  std::size_t got = 0;
  // getrandom may give fewer bytes than asked for, so each pass fills the rest.
  while (got < bytes.size()) {
    const ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n <= 0) return {};
    got += static_cast<std::size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  for (unsigned char b : bytes) {
    // High half first: 0xA7 becomes "a7", and 32 bytes become 64 characters.
    token.push_back(kHex[b >> 4]);
    token.push_back(kHex[b & 0x0F]);
  }
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return token;
}

const std::string& own_window_token() {
  static const std::string token = make_window_token();
  return token;
}

std::string window_token_entry(const std::string& token) { return std::string(kWindowTokenVariable) + "=" + token; }

std::optional<std::string> take_window_token() {
  char* value = std::getenv(kWindowTokenVariable);
  if (value == nullptr) return std::nullopt;
  // The copy comes first, because the next step overwrites the bytes `value` points to.
  std::string token = value;
  // The environment block stays readable in /proc/<pid>/environ after unsetenv.
  OPENSSL_cleanse(value, std::strlen(value));
  ::unsetenv(kWindowTokenVariable);
  return token;
}

bool is_window_token(std::string_view token, std::string_view offered) {
  // The comparison below reads the same number of bytes from both sides, so the sizes must match
  // before it runs.
  if (token.empty() || offered.size() != token.size()) return false;
  return CRYPTO_memcmp(token.data(), offered.data(), token.size()) == 0;
}

}  // namespace wendrill

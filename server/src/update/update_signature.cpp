/*
 * Decides whether a downloaded file was signed with the publisher's Ed25519 key, using OpenSSL.
 * The key comes from the environment as hex text and parse_update_key makes raw bytes of it;
 * verify_update_file needs those bytes, the raw signature and the finished file on disk.
 */
#include "update/update_signature.h"

#include <openssl/evp.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

#include "base/ascii.h"

namespace wendrill {
namespace wc = wendrill_core;

std::optional<UpdateKey> parse_update_key(std::string_view hex) {
  if (hex.size() != 64) return std::nullopt;
  UpdateKey key{};
  for (std::size_t i = 0; i < key.size(); ++i) {
    const int hi = wc::hex_digit_value(hex[2 * i]), lo = wc::hex_digit_value(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // The first digit of a pair is the high half: "1f" gives 1 * 16 + 15 = 31.
    key[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return key;
}

wc::Result<std::optional<UpdateKey>, std::string> configured_update_key() {
  const char* v = std::getenv("WENDRILL_UPDATE_KEY");
  // No key is a success without a value, which lets run_install tell it from a malformed one and
  // show a different text.
  if (v == nullptr || *v == '\0') return std::optional<UpdateKey>();
  auto key = parse_update_key(v);
  if (!key) return wc::fail(std::string("WENDRILL_UPDATE_KEY is not an Ed25519 public key (64 hex digits)"));
  return std::optional<UpdateKey>(*key);
}

wc::Result<void, std::string> verify_update_file(const std::filesystem::path& file, std::string_view signature,
                                                 const UpdateKey& key) {
  if (signature.size() != 64) return wc::fail(std::string("the update's signature is malformed"));
  std::ifstream in(file, std::ios::binary);
  if (!in) return wc::fail("could not read " + file.string() + " to verify it");
  // OpenSSL verifies Ed25519 in a single call over the complete message, so the whole file is held
  // in memory.
  const std::vector<unsigned char> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return wc::fail("could not read " + file.string() + " to verify it");

  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()), &EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // The digest argument must be null, because Ed25519 brings its own hashing.
  if (!pkey || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) {
    return wc::fail(std::string("could not set up the signature check"));
  }
  const int ok = EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                                  data.data(), data.size());
  // Only 1 means a match; 0 and negative values stand for a mismatch or an error, and both are
  // refused.
  if (ok != 1) return wc::fail(std::string("the update's signature does not match the publisher's key"));
  return {};
}

}  // namespace wendrill

/*
 * Decrypts a whole segment in one call, then checks and strips the padding by hand. A caller gets
 * the IV from segment_iv and hands it to decrypt_segment; nothing is kept between calls, so
 * segments can be decrypted in any order.
 */
#include "hls/decrypt.h"

#include <openssl/evp.h>

#include <memory>

namespace wendrill_core {
namespace {

struct CipherCtxDeleter {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

CoreError decrypt_failed() { return CoreError::other("could not decrypt a video segment"); }

}  // namespace

CoreResult<std::vector<std::uint8_t>> decrypt_segment(std::span<const std::uint8_t> ciphertext,
                                                      std::span<const std::uint8_t> key, const Iv& iv) {
  if (key.size() != 16) return fail(CoreError::other("stream key has the wrong size"));
  // PKCS#7 adds 1 to 16 bytes, so even an empty segment encrypts to 16; other lengths were cut
  // short.
  if (ciphertext.empty() || ciphertext.size() % 16 != 0) return fail(decrypt_failed());
  // EVP takes the length as an int, so a larger size would not survive the cast below.
  if (ciphertext.size() > static_cast<std::size_t>(INT32_MAX)) return fail(decrypt_failed());

  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return fail(decrypt_failed());
  // EVP picks the processor's AES instructions when it has them.
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, key.data(), iv.data()) != 1)
    return fail(decrypt_failed());
  // Padding is checked below, so every byte of it is looked at.
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);

  std::vector<std::uint8_t> out(ciphertext.size());
  int written = 0;
  if (EVP_DecryptUpdate(ctx.get(), out.data(), &written, ciphertext.data(), static_cast<int>(ciphertext.size())) != 1)
    return fail(decrypt_failed());
  int tail = 0;
  if (EVP_DecryptFinal_ex(ctx.get(), out.data() + written, &tail) != 1) return fail(decrypt_failed());
  if (static_cast<std::size_t>(written + tail) != out.size()) return fail(decrypt_failed());

  // With 32 bytes ending in five 05s, n is 5 and 27 remain. The range check also keeps size - n
  // from wrapping.
  std::uint8_t n = out.back();
  if (n < 1 || n > 16) return fail(decrypt_failed());
  for (std::size_t i = out.size() - n; i < out.size(); ++i)
    if (out[i] != n) return fail(decrypt_failed());
  out.resize(out.size() - n);
  return out;
}

Iv sequence_iv(std::uint64_t sequence) {
  Iv iv{};
  // Sequence 258 gives iv[15] = 2 and iv[14] = 1; the first eight bytes stay zero.
  for (int i = 0; i < 8; ++i) iv[15 - i] = static_cast<std::uint8_t>(sequence >> (8 * i));
  return iv;
}

Iv segment_iv(const SegmentKey& key, std::uint64_t sequence) { return key.iv ? *key.iv : sequence_iv(sequence); }

}  // namespace wendrill_core

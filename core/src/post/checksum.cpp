/*
 * Parses written checksums into an algorithm and lower-case hex, hashes files with OpenSSL, and
 * judges one against the other. checksum_to_compute picks the algorithm for hash_file, and
 * checksum_state compares the digest with the expected hex. That comparison is exact, so to_hex
 * and the parser must both keep to lower case. The body of a checksum file ends in the same
 * parse_expected_checksum as any other text.
 */
#include "post/checksum.h"

#include "base/ascii.h"
#include "base/white_space.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

namespace wendrill_core {
namespace {

const EVP_MD* digest_of(ChecksumAlgo algo) {
  switch (algo) {
    case ChecksumAlgo::Sha256: return EVP_sha256();
    case ChecksumAlgo::Sha1: return EVP_sha1();
    case ChecksumAlgo::Md5: return EVP_md5();
  }
  // Reached only by a value outside the enumerators; checksum_word and checksum_hex_digits fall
  // back to SHA-256 in the same way.
  return EVP_sha256();
}

struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// Closes the descriptor on every return path of hash_file. It must not be copied, since each copy
// would close the same descriptor.
struct ReadFd {
  int fd;
  ~ReadFd() {
    if (fd >= 0) close(fd);
  }
};

}  // namespace

std::string_view checksum_word(ChecksumAlgo algo) {
  switch (algo) {
    case ChecksumAlgo::Sha256: return "sha256";
    case ChecksumAlgo::Sha1: return "sha1";
    case ChecksumAlgo::Md5: return "md5";
  }
  return "sha256";
}

std::size_t checksum_hex_digits(ChecksumAlgo algo) {
  switch (algo) {
    case ChecksumAlgo::Sha256: return 64;
    case ChecksumAlgo::Sha1: return 40;
    case ChecksumAlgo::Md5: return 32;
  }
  return 64;
}

std::optional<ExpectedChecksum> parse_expected_checksum(std::string_view text) {
  text = trim_white_space(text);
  ChecksumAlgo algo;
  std::string_view hex;
  if (size_t colon = text.find(':'); colon != std::string_view::npos) {
    std::string word = to_lower_ascii(trim_white_space(text.substr(0, colon)));
    if (word == "sha256" || word == "sha-256") {
      algo = ChecksumAlgo::Sha256;
    } else if (word == "sha1" || word == "sha-1") {
      algo = ChecksumAlgo::Sha1;
    } else if (word == "md5") {
      algo = ChecksumAlgo::Md5;
    } else {
      return std::nullopt;
    }
    hex = trim_white_space(text.substr(colon + 1));
    // A named algorithm must agree with the digit count: "sha1:" followed by 64 digits is refused,
    // not taken as SHA-256.
    if (hex.size() != checksum_hex_digits(algo)) return std::nullopt;
  } else {
    // The three digests differ in length, so bare hex needs no name.
    switch (text.size()) {
      case 32: algo = ChecksumAlgo::Md5; break;
      case 40: algo = ChecksumAlgo::Sha1; break;
      case 64: algo = ChecksumAlgo::Sha256; break;
      default: return std::nullopt;
    }
    hex = text;
  }
  // Without this check any word of 32, 40 or 64 characters would pass as a digest.
  for (char c : hex)
    if (hex_digit_value(c) < 0) return std::nullopt;
  return ExpectedChecksum{algo, to_lower_ascii(hex)};
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

CoreResult<std::string> hash_file(const std::filesystem::path& path, ChecksumAlgo algo) {
  ReadFd f{open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return fail(CoreError::io(std::error_code(errno, std::generic_category())));
  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), digest_of(algo), nullptr) != 1)
    return fail(CoreError::io("could not start the digest"));
  // One 1 MiB buffer is reused for every read, so memory use does not grow with the file.
  std::vector<std::uint8_t> buffer(1 << 20);
  for (;;) {
    ssize_t n = read(f.fd, buffer.data(), buffer.size());
    if (n < 0) {
      // An interrupted read delivered no bytes, so repeating it neither loses nor doubles data.
      if (errno == EINTR) continue;
      return fail(CoreError::io(std::error_code(errno, std::generic_category())));
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(n));
  }
  std::uint8_t md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), md, &len) != 1) return fail(CoreError::io("could not finish the digest"));
  return to_hex(std::span<const std::uint8_t>(md, len));
}

std::string checksum_text(ChecksumAlgo algo, std::string_view hex) {
  std::string out(checksum_word(algo));
  out += ':';
  out += hex;
  return out;
}

// The digest must come from the expected algorithm, as any other would read as a mismatch.
std::string_view checksum_state(const std::optional<ExpectedChecksum>& expected, std::string_view digest_hex) {
  if (!expected) return kChecksumComputed;
  return expected->hex == digest_hex ? kChecksumVerified : kChecksumMismatch;
}

std::optional<ChecksumAlgo> checksum_to_compute(const std::optional<ExpectedChecksum>& expected, bool always_checksum,
                                                std::uint64_t file_size) {
  if (expected) return expected->algo;
  // The limit is 4294967296 bytes inclusive; one byte more skips the hash. The shift starts from a
  // 64-bit value because the result does not fit a 32-bit int.
  if (always_checksum && file_size <= (std::uint64_t{4} << 30)) return ChecksumAlgo::Sha256;
  return std::nullopt;
}

std::vector<std::string> checksum_file_candidates(std::string_view url) {
  // Without "?" or "#" the search gives npos and the whole link is kept; "a.iso?x=1" gives
  // "a.iso.sha256" first.
  std::string_view stem = url.substr(0, url.find_first_of("?#"));
  std::vector<std::string> out;
  for (const char* suffix : {".sha256", ".sha256sum", ".md5"}) out.push_back(std::string(stem) + suffix);
  return out;
}

bool checksum_answer_usable(unsigned status, std::optional<std::uint64_t> content_length) {
  if (status < 200 || status > 299) return false;
  // An undeclared length passes here; parse_checksum_file_body applies the limit to the body
  // itself.
  return !content_length || *content_length <= kChecksumFileLimit;
}

std::optional<ExpectedChecksum> parse_checksum_file_body(std::string_view body) {
  body = body.substr(0, kChecksumFileLimit);
  size_t b = 0;
  while (b < body.size() && is_ascii_space(body[b])) ++b;
  size_t e = b;
  while (e < body.size() && !is_ascii_space(body[e])) ++e;
  if (e == b) return std::nullopt;
  // Only the first word is parsed, so "sha256: digest" with a blank after the colon gives nothing:
  // "sha256:" alone has no digits.
  return parse_expected_checksum(body.substr(b, e - b));
}

}  // namespace wendrill_core

#pragma once
// Expected checksums (as users, clients and checksum files write them), file
// digests (MD5, SHA-1, SHA-256) and the lookup of checksum files beside a link.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/core_error.h"

namespace wendrill_core {

enum class ChecksumAlgo : std::uint8_t { Sha256 = 0, Sha1 = 1, Md5 = 2 };

// "sha256", "sha1", "md5": the word in a job's `checksum` text.
std::string_view checksum_word(ChecksumAlgo algo);
// 64, 40, 32.
std::size_t checksum_hex_digits(ChecksumAlgo algo);

struct ExpectedChecksum {
  ChecksumAlgo algo = ChecksumAlgo::Sha256;
  std::string hex;  // lower case, exactly checksum_hex_digits(algo) digits
  bool operator==(const ExpectedChecksum&) const = default;
};

// "algo:hex" (sha256 / sha-256, sha1 / sha-1, md5; any case, blanks around
// the parts) or bare hex whose length names the algorithm.
std::optional<ExpectedChecksum> parse_expected_checksum(std::string_view text);

// The whole file's digest as lower-case hex; an Io error when the file cannot
// be opened or read. Blocking: run it on the blocking pool.
CoreResult<std::string> hash_file(const std::filesystem::path& path, ChecksumAlgo algo);

std::string to_hex(std::span<const std::uint8_t> bytes);

// A job's `checksum` text: the word, ":" and the hex digest.
std::string checksum_text(ChecksumAlgo algo, std::string_view hex);

// Values of a job's `checksum_state`.
inline constexpr std::string_view kChecksumComputed = "computed";
inline constexpr std::string_view kChecksumVerified = "verified";
inline constexpr std::string_view kChecksumMismatch = "mismatch";
std::string_view checksum_state(const std::optional<ExpectedChecksum>& expected, std::string_view digest_hex);

// The algorithm to hash with, or none to skip hashing: the expected one
// whatever the size; SHA-256 when `always_checksum` is on and the file is at
// most 4 GiB.
std::optional<ChecksumAlgo> checksum_to_compute(const std::optional<ExpectedChecksum>& expected, bool always_checksum,
                                                std::uint64_t file_size);

// Checksum files published beside a link, in the order they are tried: the
// link up to its first "?" or "#", with ".sha256", ".sha256sum", ".md5".
std::vector<std::string> checksum_file_candidates(std::string_view url);

// The most of a checksum file's body that is read.
inline constexpr std::uint64_t kChecksumFileLimit = 4096;
// Whether an answer for a candidate is read at all: a 2xx status and no
// declared length above the limit.
bool checksum_answer_usable(unsigned status, std::optional<std::uint64_t> content_length);
// The expected checksum a checksum file's body gives: its first word, parsed
// as an expected checksum (a "digest  name" line gives the digest).
std::optional<ExpectedChecksum> parse_checksum_file_body(std::string_view body);

}  // namespace wendrill_core

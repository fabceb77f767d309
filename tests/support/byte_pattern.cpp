/*
 * Produces test content in which each byte depends only on its position, so any range can be
 * generated or checked without keeping the whole file. Writing and checking go through 64 KiB
 * buffers, whatever the file size.
 */
#include "support/byte_pattern.h"

#include <cstring>
#include <fstream>
#include <vector>

namespace wendrill_test {
namespace {

// splitmix64: every 8-byte block gets its own well-mixed word.
std::uint64_t block_word(std::uint64_t block) {
  std::uint64_t z = block + 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

}  // namespace

std::uint8_t pattern_byte(std::uint64_t pos) {
  // Position 10 is in block 1 at offset 2, so its word is shifted right by 16 bits.
  return static_cast<std::uint8_t>(block_word(pos / 8) >> ((pos % 8) * 8));
}

void fill_pattern(std::uint64_t start, char* out, std::size_t len) {
  std::size_t i = 0;
  while (i < len) {
    std::uint64_t pos = start + i;
    std::uint64_t word = block_word(pos / 8);
    // Only the first block can begin midway: start 6 with length 4 takes bytes 6 and 7 of block 0,
    // then 0 and 1 of block 1.
    for (unsigned b = static_cast<unsigned>(pos % 8); b < 8 && i < len; ++b, ++i) {
      out[i] = static_cast<char>(static_cast<std::uint8_t>(word >> (b * 8)));
    }
  }
}

std::string pattern_bytes(std::uint64_t start, std::size_t len) {
  std::string s(len, '\0');
  fill_pattern(start, s.data(), len);
  return s;
}

std::string inverted_pattern_bytes(std::uint64_t start, std::size_t len) {
  std::string bytes = pattern_bytes(start, len);
  // A complemented byte never equals the original, so every position mismatches.
  for (char& b : bytes) b = static_cast<char>(~b);
  return bytes;
}

bool write_pattern_file(const std::filesystem::path& path, std::uint64_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return false;
  std::vector<char> buf(1 << 16);
  for (std::uint64_t pos = 0; pos < size;) {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), size - pos));
    fill_pattern(pos, buf.data(), n);
    out.write(buf.data(), static_cast<std::streamsize>(n));
    pos += n;
  }
  out.close();
  // Checked after closing, so a failed final flush counts too.
  return static_cast<bool>(out);
}

std::optional<std::uint64_t> first_pattern_mismatch(const std::filesystem::path& path, std::uint64_t size) {
  std::ifstream in(path, std::ios::binary);
  // An unreadable file counts as differing from position 0.
  if (!in) return 0;
  std::vector<char> got(1 << 16), want(1 << 16);
  std::uint64_t pos = 0;
  while (pos < size) {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(got.size(), size - pos));
    in.read(got.data(), static_cast<std::streamsize>(n));
    std::size_t read = static_cast<std::size_t>(in.gcount());
    fill_pattern(pos, want.data(), read);
    for (std::size_t i = 0; i < read; ++i) {
      if (got[i] != want[i]) return pos + i;
    }
    // A file that ends early differs at its own length.
    if (read < n) return pos + read;
    pos += n;
  }
  char extra;
  // One byte too many is reported as a mismatch at size.
  if (in.read(&extra, 1); in.gcount() != 0) return size;
  return std::nullopt;
}

}  // namespace wendrill_test

/*
 * Parses, generates and prints job ids. Uuid::parse strips a wrapper, checks the characters and
 * then the lengths, and only then packs digits into bytes, so each kind of bad input gets its own
 * message. read_json goes through parse and write_json through to_string, which means an id read
 * in any accepted form is written back hyphenated and in lower case.
 */
#include "records/uuid.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>
#include <cstdio>

#include "base/ascii.h"
#include "json/json_reader.h"
#include "json/json_writer.h"

namespace wendrill_core {
namespace {

// index must lie inside all. The reported position counts bytes from 1 over the whole input,
// prefix or brace included.
std::string bad_char(std::string_view all, std::size_t index) {
  std::string c(1, all[index]);
  // Show a whole UTF-8 sequence rather than one byte of it.
  if (static_cast<unsigned char>(all[index]) >= 0x80) {
    // Continuation bytes have the top bits 10, so for C3 A9 n reaches 2 and both bytes are shown.
    std::size_t n = 1;
    while (index + n < all.size() && (static_cast<unsigned char>(all[index + n]) & 0xC0) == 0x80) ++n;
    c = std::string(all.substr(index, n));
  }
  return "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], found `" + c +
         "` at " + std::to_string(index + 1);
}

}  // namespace

Result<Uuid, std::string> Uuid::parse(std::string_view text) {
  std::string_view body = text;
  std::size_t offset = 0;
  // 45 is the 9-character prefix plus 36. The prefix before 32 plain digits makes 41, matches
  // neither wrapper, and is refused for its "u" at position 1.
  if (text.size() == 45 && starts_with_ascii_nocase(text, "urn:uuid:")) {
    body = text.substr(9);
    offset = 9;
  } else if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    body = text.substr(1, 36);
    offset = 1;
  }
  // This runs before any digit is packed, because take casts the digit value without checking for
  // a negative one.
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (body[i] != '-' && hex_digit_value(body[i]) < 0) return fail(bad_char(text, offset + i));
  }
  std::array<std::uint8_t, 16> bytes{};
  std::size_t nibble = 0;
  auto take = [&](char c) {
    const auto v = static_cast<std::uint8_t>(hex_digit_value(c));
    // The first digit of a pair fills the high half: "a7" stores A0, then A7.
    bytes[nibble / 2] = static_cast<std::uint8_t>(bytes[nibble / 2] | (nibble % 2 ? v : v << 4));
    ++nibble;
  };
  if (body.find('-') == std::string_view::npos) {
    // Empty input also ends up here and is reported as length 0.
    if (body.size() != 32) {
      return fail("invalid length: expected length 32 for simple format, found " + std::to_string(body.size()));
    }
    for (char c : body) take(c);
    return Uuid(bytes);
  }
  static constexpr std::size_t group_len[5] = {8, 4, 4, 4, 12};
  std::size_t groups = 0, start = 0;
  // i runs one past the last character so that the final group, which has no hyphen after it, is
  // closed as well. Groups beyond the fifth are counted but not measured, leaving them to the
  // count check below.
  for (std::size_t i = 0; i <= body.size(); ++i) {
    if (i < body.size() && body[i] != '-') continue;
    const std::size_t len = i - start;
    if (groups < 5 && len != group_len[groups]) {
      return fail("invalid group length in group " + std::to_string(groups) + ": expected " +
                  std::to_string(group_len[groups]) + ", found " + std::to_string(len));
    }
    ++groups;
    start = i + 1;
  }
  if (groups != 5) return fail("invalid group count: expected 5, found " + std::to_string(groups));
  // The five lengths add up to 32 digits, so take can't run past the 16 bytes.
  for (char c : body) {
    if (c != '-') take(c);
  }
  return Uuid(bytes);
}

Uuid Uuid::new_v4() {
  std::array<std::uint8_t, 16> bytes{};
  std::size_t got = 0;
  // getrandom may return fewer bytes than asked for or be interrupted by a signal, so the loop
  // continues from what it already has.
  while (got < bytes.size()) {
    const ssize_t n = getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Without a kernel random source no id can be trusted to be unique.
      std::fputs("fatal: getrandom failed\n", stderr);
      std::abort();
    }
    got += static_cast<std::size_t>(n);
  }
  // The high half becomes the version, 4: AB turns into 4B. The next line sets the top two bits to
  // 10, the variant, so FF turns into BF.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
  return Uuid(bytes);
}

std::string Uuid::to_string() const {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 grouping.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += hex[bytes_[i] >> 4];
    out += hex[bytes_[i] & 0xF];
  }
  return out;
}

bool Uuid::is_nil() const {
  for (auto b : bytes_) {
    if (b) return false;
  }
  return true;
}

bool read_json(json::Reader& r, Uuid& id) {
  if (r.peek() != json::Token::String) return r.fail_invalid_type("a formatted UUID string");
  std::string text;
  if (!r.read_string(text)) return false;
  // id is assigned only after a successful parse, so a refused string leaves it as it was.
  auto parsed = Uuid::parse(text);
  if (!parsed) return r.fail_shape("UUID parsing failed: " + parsed.error());
  id = *parsed;
  return true;
}

void write_json(json::Writer& w, const Uuid& id) { w.string(id.to_string()); }

}  // namespace wendrill_core

#pragma once
// Job ids: 128-bit UUIDs, written as 36 lower-case hyphenated characters.
#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace wendrill_core {

namespace json {
class Reader;
class Writer;
}  // namespace json

class Uuid {
 public:
  constexpr Uuid() = default;
  explicit constexpr Uuid(const std::array<std::uint8_t, 16>& bytes) : bytes_(bytes) {}

  // Accepts the hyphenated form (36), 32 digits without hyphens, the
  // hyphenated form in braces (38) and "urn:uuid:" + hyphenated (45, prefix in
  // any case); digits in either case. The error is the reason text.
  static Result<Uuid, std::string> parse(std::string_view text);

  // A random version-4 UUID from the kernel's random source.
  static Uuid new_v4();

  std::string to_string() const;
  const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }
  bool is_nil() const;

  friend auto operator<=>(const Uuid&, const Uuid&) = default;

 private:
  std::array<std::uint8_t, 16> bytes_{};
};

// JSON: a string in one of the parse forms ("UUID parsing failed: {reason}");
// anything else "invalid type: {}, expected a formatted UUID string".
bool read_json(json::Reader& r, Uuid& id);
void write_json(json::Writer& w, const Uuid& id);

}  // namespace wendrill_core

template <>
struct std::hash<wendrill_core::Uuid> {
  std::size_t operator()(const wendrill_core::Uuid& id) const noexcept {
    std::uint64_t h = 0;
    for (auto b : id.bytes()) h = h * 1099511628211ULL ^ b;
    return static_cast<std::size_t>(h);
  }
};

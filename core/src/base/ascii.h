#pragma once
// ASCII-only text helpers for protocol texts (header names and values, URL schemes,
// playlists, checksum files): only the letters A-Z and a-z change case, and only 0-9,
// a-f and A-F are hex digits.
#include <cstddef>
#include <string>
#include <string_view>

namespace wendrill_core {

inline bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The value of a hex digit, or -1 for any other character.
inline int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

inline char to_lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
inline char to_upper_ascii(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

inline std::string to_lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = to_lower_ascii(c);
  return out;
}

inline std::string to_upper_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = to_upper_ascii(c);
  return out;
}

// Equal when ASCII letters are compared without case.
inline bool equals_ascii_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (to_lower_ascii(a[i]) != to_lower_ascii(b[i])) return false;
  return true;
}

inline bool starts_with_ascii_nocase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && equals_ascii_nocase(s.substr(0, prefix.size()), prefix);
}

inline bool ends_with_ascii_nocase(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && equals_ascii_nocase(s.substr(s.size() - suffix.size()), suffix);
}

}  // namespace wendrill_core

/*
 * Appends JSON text straight to the caller's string, working out separators from a few bits of
 * state. Each Writer method that adds a key, a value or an opening bracket first calls
 * before_value, which decides on the comma; the begin methods then move one depth in and the end
 * methods one depth out. Nesting is the caller's duty: each begin needs its end, and a key needs
 * exactly one value after it.
 */
#include "json/json_writer.h"

#include <cassert>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "json/utf8.h"

namespace wendrill_core::json {

void append_json_string(std::string& out, std::string_view s) {
  // Text that is not UTF-8 would make a row that no reader takes back.
  if (!is_valid_utf8(s)) {
    // Recurses once at most, since the repaired copy passes the check.
    append_json_string(out, make_valid_utf8(s));
    return;
  }
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    // Copies the pending unescaped bytes in one go. For a"b the quotation mark at i = 1 flushes a
    // and sets run to 2, and the append after the loop adds b.
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        out += "\\u00";
        out += hex[c >> 4];
        out += hex[c & 0xF];
    }
  }
  out.append(s.data() + run, s.size() - run);
  out += '"';
}

void Writer::before_value() {
  // The key already wrote any comma, so its value must not add another.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (depth_ == 0) return;
  const std::uint64_t bit = std::uint64_t{1} << depth_;
  if (has_items_ & bit) out_ += ',';
  has_items_ |= bit;
}

Writer& Writer::begin_object() {
  before_value();
  out_ += '{';
  ++depth_;
  assert(depth_ < 64);
  // Clears what an earlier sibling left at this depth: in [[1],[2]] the 1 sets bit 2, and without
  // the reset the second inner array would open with a comma.
  has_items_ &= ~(std::uint64_t{1} << depth_);
  return *this;
}

Writer& Writer::end_object() {
  out_ += '}';
  --depth_;
  return *this;
}

Writer& Writer::begin_array() {
  before_value();
  out_ += '[';
  ++depth_;
  assert(depth_ < 64);
  has_items_ &= ~(std::uint64_t{1} << depth_);
  return *this;
}

Writer& Writer::end_array() {
  out_ += ']';
  --depth_;
  return *this;
}

Writer& Writer::key(std::string_view name) {
  before_value();
  append_json_string(out_, name);
  out_ += ':';
  after_key_ = true;
  return *this;
}

Writer& Writer::string(std::string_view s) {
  before_value();
  append_json_string(out_, s);
  return *this;
}

Writer& Writer::u64(std::uint64_t v) {
  before_value();
  // Twenty characters hold the longest 64-bit value, so to_chars cannot run out of room; it adds
  // no terminator, hence the append up to r.ptr.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
  return *this;
}

Writer& Writer::i64(std::int64_t v) {
  before_value();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
  return *this;
}

Writer& Writer::boolean(bool v) {
  before_value();
  out_ += v ? "true" : "false";
  return *this;
}

Writer& Writer::null() {
  before_value();
  out_ += "null";
  return *this;
}

Writer& Writer::f64(double v) {
  before_value();
  if (!std::isfinite(v)) {
    out_ += "null";
    return *this;
  }
  // Shortest digits and their exponent, then laid out like the common
  // shortest-round-trip printers: plain up to 16 integer digits, 0.000ddd
  // down to 1e-5, scientific beyond.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  bool neg = false;
  if (!sci.empty() && sci[0] == '-') {
    neg = true;
    sci.remove_prefix(1);
  }
  const std::size_t e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digits += c;
  }
  int exp10 = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  if (neg) out_ += '-';
  const int length = static_cast<int>(digits.size());
  // 50.0 arrives as 5e+01: digits 5, exp10 1, kk 2, so one zero is padded before the .0.
  const int kk = exp10 + 1;  // position of the decimal point after the first digit
  if (digits == "0") {
    out_ += "0.0";
  } else if (kk >= length && kk <= 16) {
    out_ += digits;
    out_.append(static_cast<std::size_t>(kk - length), '0');
    out_ += ".0";
  } else if (kk > 0 && kk <= 16) {
    out_.append(digits, 0, static_cast<std::size_t>(kk));
    out_ += '.';
    out_.append(digits, static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    // 0.00001 has kk -4, giving four zeros before the 1; at 1e-6 kk is -5 and the scientific
    // branch takes over.
    out_ += "0.";
    out_.append(static_cast<std::size_t>(-kk), '0');
    out_ += digits;
  } else {
    out_ += digits[0];
    if (length > 1) {
      out_ += '.';
      out_.append(digits, 1);
    }
    out_ += 'e';
    out_ += std::to_string(kk - 1);
  }
  return *this;
}

// The text goes in unchecked, so it must be exactly one complete value.
Writer& Writer::raw(std::string_view json) {
  before_value();
  out_ += json;
  return *this;
}

}  // namespace wendrill_core::json

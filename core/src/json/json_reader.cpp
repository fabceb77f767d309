/*
 * Walks a JSON text once with a single cursor, checking the grammar and storing values straight
 * into the caller's variables. The typed and container readers look at the next value with peek,
 * then a token parser moves the cursor past it. Containers run the caller's callbacks, which read
 * from the same Reader and so share its cursor, depth and path. The first refusal is recorded by
 * fail_at together with the path open at that moment, and then every level returns false. A whole
 * document needs finish as its last call, or text after the value goes unnoticed.
 */
#include "json/json_reader.h"

#include <charconv>
#include <limits>
#include <system_error>

#include "base/ascii.h"
#include "base/debug_quote.h"
#include "json/utf8.h"

namespace wendrill_core::json {
namespace {

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A float as the "floating point `{}`" part of a message shows it: the
// shortest decimal that reads back, without exponent, with a fraction.
std::string float_text(double f) {
  // The shortest scientific form of a double takes at most 24 characters, so the buffer cannot run
  // out and res.ec needs no check.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::string out;
  if (!sci.empty() && sci[0] == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const std::size_t e = sci.find('e');
  if (e == std::string_view::npos) return std::string(sci);  // inf, nan
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  // Worked out from the exponent: 2.5e-03 gives digits "25" and point -2, hence "0." plus two
  // zeros plus "25", which is 0.0025. 1.5e+20 gives "15" and point 21, hence 19 zeros after the
  // digits and then ".0".
  int point = 0;  // digits before the decimal point
  // from_chars refuses a leading "+", which to_chars writes for exponents from 0 up, so it is
  // stepped over.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+'), sci.data() + sci.size(), point);
  point += 1;
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    out += digits;
    out.append(static_cast<std::size_t>(point) - digits.size(), '0');
    out += ".0";
  } else {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out += '.';
    out.append(digits, static_cast<std::size_t>(point));
  }
  return out;
}

// An integer as Unsigned or Negative ("-0" is the integer 0); false for one below the
// signed range, which reads as a float.
bool integer_number(bool neg, std::uint64_t value, Number& out) {
  if (!neg || value == 0) {
    out.kind = Number::Kind::Unsigned;
    out.u = value;
    return true;
  }
  // The signed range reaches one further below zero than above it, so the magnitude
  // 9223372036854775808 is still accepted. The subtraction below is done unsigned because negating
  // that value as a signed number would overflow.
  if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) return false;
  out.kind = Number::Kind::Negative;
  out.i = static_cast<std::int64_t>(0 - value);
  return true;
}

}  // namespace

std::string expected_words(std::span<const std::string_view> words) {
  std::string out;
  if (words.empty()) return "there are no variants";
  auto tick = [&](std::string_view w) {
    out += '`';
    out += w;
    out += '`';
  };
  if (words.size() == 1) {
    tick(words[0]);
  } else if (words.size() == 2) {
    tick(words[0]);
    out += " or ";
    tick(words[1]);
  } else {
    out += "one of ";
    for (std::size_t i = 0; i < words.size(); ++i) {
      if (i) out += ", ";
      tick(words[i]);
    }
  }
  return out;
}

// ---- errors -------------------------------------------------------------------

bool Reader::fail_at(ErrorCategory cat, std::string reason, std::size_t end) {
  // The first failure wins: a refusal added by an outer level while it unwinds cannot replace the
  // error that caused it.
  if (failed_) return false;
  failed_ = true;
  // syntax_peek passes one past the cursor, which at the end of the text would lie beyond it.
  if (end > s_.size()) end = s_.size();
  // Lines are counted only here, so a successful read pays nothing for them. The column is the
  // number of bytes from the start of the line up to end, not of characters: in "[1 2]" the
  // missing comma is noticed at offset 3, end is 4, and the message says column 4.
  std::size_t line = 1, line_start = 0;
  for (std::size_t i = 0; i < end; ++i) {
    if (s_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  err_.category = cat;
  err_.reason = std::move(reason);
  err_.line = line;
  err_.column = end - line_start;
  // The path is copied now because the container readers pop their entries while unwinding, and as
  // owned strings because the error outlives the field names and the reader.
  err_.path.clear();
  for (const auto& p : path_) {
    switch (p.kind) {
      case PathEntry::Kind::Key: err_.path.emplace_back(std::string(p.key)); break;
      case PathEntry::Kind::OwnedKey: err_.path.emplace_back(p.owned); break;
      case PathEntry::Kind::Index: err_.path.emplace_back(p.index); break;
    }
  }
  return false;
}

// For a byte that was looked at but not consumed: the extra 1 makes the column name that byte.
// Where the bad byte has already been consumed, syntax_here is the right call, and mixing them up
// shifts the column by one.
bool Reader::syntax_peek(std::string_view reason) {
  return fail_at(ErrorCategory::Syntax, std::string(reason), pos_ + 1);
}

// Reported at the cursor, which for a refused scalar is already past it, so the column is that of
// its last byte.
bool Reader::fail_shape(std::string reason) { return fail_at(ErrorCategory::Shape, std::move(reason), pos_); }

bool Reader::fail_syntax(std::string_view reason) { return syntax_peek(reason); }

// For a value of the right kind but outside the range, while fail_invalid_type is for a value of
// the wrong kind.
bool Reader::invalid_value(std::string unexpected, std::string_view expected) {
  return fail_shape("invalid value: " + unexpected + ", expected " + std::string(expected));
}

// ---- tokens ---------------------------------------------------------------------

void Reader::skip_ws() {
  while (pos_ < s_.size() && is_ws(s_[pos_])) ++pos_;
}

Token Reader::peek() {
  // The first byte alone decides, so "nul" counts as Null and a bare "-" as Number; the parser
  // called next refuses them.
  skip_ws();
  if (pos_ >= s_.size()) return Token::End;
  switch (s_[pos_]) {
    case 'n': return Token::Null;
    case 't':
    case 'f': return Token::Bool;
    case '"': return Token::String;
    case '[': return Token::Array;
    case '{': return Token::Object;
    default: return (s_[pos_] == '-' || is_digit(s_[pos_])) ? Token::Number : Token::Other;
  }
}

bool Reader::enter() {
  ++pos_;
  // With kMaxDepth at 128 the 127th open container passes and the 128th is refused. This also
  // bounds the recursion of skip_value and of nested records. A failed read never restores the
  // depth, since no call succeeds after it.
  if (++depth_ >= kMaxDepth) return syntax_here("recursion limit exceeded");
  return true;
}

// The first letter was already seen by peek and is just stepped over. What follows the word is not
// checked here: the "x" of "nullx" is refused by the next call, be it next_item, next_key or
// finish.
bool Reader::parse_ident(std::string_view rest) {
  ++pos_;
  for (char c : rest) {
    if (pos_ >= s_.size()) return syntax_here("EOF while parsing a value");
    if (s_[pos_++] != c) return syntax_here("expected ident");
  }
  return true;
}

bool Reader::parse_number(Number& out) {
  const std::size_t start = pos_;
  // Read without a bounds check, so peek must have returned Number just before.
  const bool neg = s_[pos_] == '-';
  if (neg) ++pos_;
  std::uint64_t value = 0;
  bool overflow = false;
  if (!scan_integer_part(value, overflow)) return false;
  // An integer above the unsigned 64-bit range is kept as a float instead of being refused, so
  // 18446744073709551616 becomes a Float.
  bool is_float = overflow;
  bool neg_exponent = false;
  if (pos_ < s_.size() && s_[pos_] == '.') {
    is_float = true;
    ++pos_;
    if (!scan_digits()) return false;
  }
  if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
    is_float = true;
    ++pos_;
    if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) {
      neg_exponent = s_[pos_] == '-';
      ++pos_;
    }
    if (!scan_digits()) return false;
  }
  // integer_number returns false only for a negative below the signed range, which then falls
  // through and is read again from start as a float.
  if (!is_float && integer_number(neg, value, out)) return true;
  return parse_float(start, neg, neg_exponent, out);
}

bool Reader::scan_integer_part(std::uint64_t& value, bool& overflow) {
  if (pos_ >= s_.size()) return syntax_here("EOF while parsing a value");
  const char c0 = s_[pos_++];
  if (c0 == '0') {
    // A leading zero must stand alone: "0" and "0.5" pass, "01" does not.
    if (pos_ < s_.size() && is_digit(s_[pos_])) return syntax_peek("invalid number");
    return true;
  }
  if (c0 < '1' || c0 > '9') return syntax_here("invalid number");
  value = static_cast<std::uint64_t>(c0 - '0');
  while (pos_ < s_.size() && is_digit(s_[pos_])) {
    const auto d = static_cast<std::uint64_t>(s_[pos_] - '0');
    if (!overflow) {
      // Tests before multiplying, so value never wraps. For 18446744073709551616 the last digit is
      // 6, the limit is 1844674407370955160 and value is 1844674407370955161, so it overflows;
      // with a last digit of 5 the limit is one higher and it fits. Digits after an overflow are
      // still consumed, because parse_float needs the cursor behind the whole number.
      if (value > (std::numeric_limits<std::uint64_t>::max() - d) / 10) {
        overflow = true;
      } else {
        value = value * 10 + d;
      }
    }
    ++pos_;
  }
  return true;
}

bool Reader::scan_digits() {
  if (pos_ >= s_.size()) return syntax_here("EOF while parsing a value");
  if (!is_digit(s_[pos_])) {
    // Consumed first so that syntax_here counts the offending byte in the column. At least one
    // digit is required, which refuses "1.", "1.e5" and "1e+".
    ++pos_;
    return syntax_here("invalid number");
  }
  while (pos_ < s_.size() && is_digit(s_[pos_])) ++pos_;
  return true;
}

bool Reader::parse_float(std::size_t start, bool neg, bool neg_exponent, Number& out) {
  double f = 0;
  const char* first = s_.data() + start;
  const char* last = s_.data() + pos_;
  auto res = std::from_chars(first, last, f);
  // from_chars gives this one code for results too large and too small and leaves f unset, so the
  // text has to tell them apart: 1e400 is refused, 1e-400 is read as zero.
  if (res.ec == std::errc::result_out_of_range) {
    // Tiny magnitudes read as zero; only overflow is refused.
    std::size_t int_digits = 0;
    std::size_t i = start + (neg ? 1 : 0);
    while (i < pos_ && is_digit(s_[i])) ++int_digits, ++i;
    const bool tiny = (int_digits == 1 && s_[start + (neg ? 1 : 0)] == '0') || neg_exponent;
    if (!tiny) return syntax_here("number out of range");
    // The sign survives, so -1e-400 gives -0.0.
    f = neg ? -0.0 : 0.0;
  } else if (res.ec != std::errc()) {
    return syntax_here("invalid number");
  }
  out.kind = Number::Kind::Float;
  out.f = f;
  return true;
}

bool Reader::parse_hex4(std::uint32_t& out) {
  if (s_.size() - pos_ < 4) {
    // Moves to the end so that the error points at where the text stops and not at the start of
    // the escape.
    pos_ = s_.size();
    return syntax_here("EOF while parsing a string");
  }
  out = 0;
  for (int k = 0; k < 4; ++k) {
    const int h = hex_digit_value(s_[pos_]);
    ++pos_;
    if (h < 0) return syntax_here("invalid escape");
    out = out * 16 + static_cast<std::uint32_t>(h);
  }
  return true;
}

// With a null out the string is only stepped over: escapes and control characters are still
// checked, but nothing is stored and the UTF-8 check is left out. The cursor ends behind the
// closing quote.
bool Reader::parse_string(std::string* out) {
  ++pos_;  // opening quote
  if (out) out->clear();
  for (;;) {
    const std::size_t run = pos_;
    while (pos_ < s_.size()) {
      // Bytes from 0x80 up would be negative where char is signed and would then pass for control
      // characters.
      const auto c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++pos_;
    }
    if (out && pos_ > run) {
      // Plain bytes are checked and appended as one run. A run ends only at an ASCII byte or at
      // the end of the text, so it cannot split a valid multi-byte character.
      const std::string_view chunk = s_.substr(run, pos_ - run);
      const std::size_t good = valid_utf8_prefix(chunk);
      if (good != chunk.size()) {
        // Puts the cursor on the first byte that is not valid UTF-8, so the column names it and
        // not the end of the run.
        pos_ = run + good;
        return syntax_peek("invalid unicode code point");
      }
      out->append(chunk);
    }
    if (pos_ >= s_.size()) return syntax_here("EOF while parsing a string");
    const char c = s_[pos_];
    if (c == '"') {
      ++pos_;
      return true;
    }
    if (c != '\\') return syntax_peek("control character (\\u0000-\\u001F) found while parsing a string");
    ++pos_;
    if (pos_ >= s_.size()) return syntax_here("EOF while parsing a string");
    const char e = s_[pos_++];
    char plain = 0;
    switch (e) {
      case '"': plain = '"'; break;
      case '\\': plain = '\\'; break;
      case '/': plain = '/'; break;
      case 'b': plain = '\b'; break;
      case 'f': plain = '\f'; break;
      case 'n': plain = '\n'; break;
      case 'r': plain = '\r'; break;
      case 't': plain = '\t'; break;
      case 'u': break;
      default: return syntax_here("invalid escape");
    }
    if (plain) {
      if (out) *out += plain;
      continue;
    }
    std::uint32_t cp;
    if (!parse_hex4(cp)) return false;
    if (cp >= 0xDC00 && cp <= 0xDFFF) return syntax_here("lone leading surrogate in hex escape");
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      // A leading surrogate must be followed by an escaped trailing one.
      if (pos_ + 1 >= s_.size() || s_[pos_] != '\\' || s_[pos_ + 1] != 'u')
        return syntax_peek("unexpected end of hex escape");
      pos_ += 2;
      std::uint32_t low;
      if (!parse_hex4(low)) return false;
      if (low < 0xDC00 || low > 0xDFFF) return syntax_here("lone leading surrogate in hex escape");
      // Each half carries 10 bits: for D83D and DE00, 0x3D shifted by 10 is 0xF400, the low part
      // is 0x200, and with 0x10000 added the result is 0x1F600.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    if (out) append_utf8(*out, static_cast<char32_t>(cp));
  }
}

// Leaves the cursor on the item without looking at it: in "[,1]" the first call returns 1, and the
// value reader then refuses the comma. The caller starts with first set to true and must read one
// whole value between calls.
int Reader::next_item(bool& first) {
  skip_ws();
  if (pos_ >= s_.size()) return syntax_peek("EOF while parsing a list"), -1;
  if (s_[pos_] == ']') {
    ++pos_;
    return 0;
  }
  if (!first) {
    if (s_[pos_] != ',') return syntax_peek("expected `,` or `]`"), -1;
    ++pos_;
    skip_ws();
    if (pos_ >= s_.size()) return syntax_peek("EOF while parsing a value"), -1;
    // Needed because the bracket test above runs before the comma is consumed; without it "[1,]"
    // would be reported as a missing value.
    if (s_[pos_] == ']') return syntax_peek("trailing comma"), -1;
  }
  first = false;
  return 1;
}

int Reader::next_key(bool& first, std::string* key) {
  skip_ws();
  if (pos_ >= s_.size()) return syntax_peek("EOF while parsing an object"), -1;
  if (s_[pos_] == '}') {
    ++pos_;
    return 0;
  }
  if (!first) {
    if (s_[pos_] != ',') return syntax_peek("expected `,` or `}`"), -1;
    ++pos_;
    skip_ws();
  }
  first = false;
  if (pos_ >= s_.size()) return syntax_peek("EOF while parsing a value"), -1;
  if (s_[pos_] == '}') return syntax_peek("trailing comma"), -1;
  if (s_[pos_] != '"') return syntax_peek("key must be a string"), -1;
  // The buffer is usually key_, which any object read inside the value overwrites, so a caller
  // that needs the key after that has to copy it.
  if (!parse_string(key ? key : &key_)) return -1;
  return 1;
}

bool Reader::parse_colon() {
  skip_ws();
  if (pos_ >= s_.size()) return syntax_peek("EOF while parsing an object");
  if (s_[pos_] != ':') return syntax_peek("expected `:`");
  ++pos_;
  return true;
}

// Consumes a scalar entirely, but only the opening bracket of a container, so the cursor is fit
// for placing an error and not for reading on.
std::string Reader::describe_value() {
  switch (peek()) {
    case Token::Null:
      if (!parse_ident("ull")) return {};
      return "null";
    case Token::Bool:
      if (s_[pos_] == 't') {
        if (!parse_ident("rue")) return {};
        return "boolean `true`";
      }
      if (!parse_ident("alse")) return {};
      return "boolean `false`";
    case Token::Number: {
      Number n;
      if (!parse_number(n)) return {};
      switch (n.kind) {
        case Number::Kind::Unsigned: return "integer `" + std::to_string(n.u) + "`";
        case Number::Kind::Negative: return "integer `" + std::to_string(n.i) + "`";
        case Number::Kind::Float: return "floating point `" + float_text(n.f) + "`";
      }
      return {};
    }
    case Token::String: {
      std::string s;
      if (!parse_string(&s)) return {};
      return "string " + debug_quoted(s);
    }
    case Token::Array: ++pos_; return "sequence";
    case Token::Object: ++pos_; return "map";
    case Token::End: syntax_peek("EOF while parsing a value"); return {};
    case Token::Other: syntax_peek("expected value"); return {};
  }
  return {};
}

bool Reader::fail_invalid_type(std::string_view expected) {
  if (failed_) return false;
  std::string what = describe_value();
  // A malformed value has recorded a syntax error by now, and that one stands: "tru" where a
  // string was expected is broken JSON, not a wrong type.
  if (failed_) return false;
  return fail_shape("invalid type: " + what + ", expected " + std::string(expected));
}

// ---- typed values ---------------------------------------------------------------

bool Reader::read_null() {
  if (failed_) return false;
  if (peek() != Token::Null) return fail_invalid_type("unit");
  return parse_ident("ull");
}

bool Reader::read_bool(bool& out) {
  if (failed_) return false;
  if (peek() != Token::Bool) return fail_invalid_type("a boolean");
  if (s_[pos_] == 't') {
    if (!parse_ident("rue")) return false;
    out = true;
  } else {
    if (!parse_ident("alse")) return false;
    out = false;
  }
  return true;
}

bool Reader::read_string(std::string& out) {
  if (failed_) return false;
  if (peek() != Token::String) return fail_invalid_type("a string");
  return parse_string(&out);
}

bool Reader::read_number(Number& out) {
  if (failed_) return false;
  if (peek() != Token::Number) return fail_invalid_type("a number");
  return parse_number(out);
}

// Shared by the three unsigned widths. For u8, 256 and -1 are an "invalid value", while 3.0 is an
// "invalid type" although it is whole; "-0" passes as 0. A number above the 64-bit range arrives
// as Float and is therefore refused as a type too. The target is written only on success.
bool Reader::unsigned_in_range(std::uint64_t max, std::string_view expected, std::uint64_t& out) {
  if (failed_) return false;
  if (peek() != Token::Number) return fail_invalid_type(expected);
  Number n;
  if (!parse_number(n)) return false;
  switch (n.kind) {
    case Number::Kind::Unsigned:
      if (n.u > max) return invalid_value("integer `" + std::to_string(n.u) + "`", expected);
      out = n.u;
      return true;
    case Number::Kind::Negative: return invalid_value("integer `" + std::to_string(n.i) + "`", expected);
    case Number::Kind::Float:
      return fail_shape("invalid type: floating point `" + float_text(n.f) + "`, expected " + std::string(expected));
  }
  return false;
}

bool Reader::read_u64(std::uint64_t& out) {
  return unsigned_in_range(std::numeric_limits<std::uint64_t>::max(), "u64", out);
}

bool Reader::read_u32(std::uint32_t& out) {
  // Read into a wider local so that the caller's variable stays as it was on failure; the range
  // check makes the narrowing cast exact.
  std::uint64_t v;
  if (!unsigned_in_range(std::numeric_limits<std::uint32_t>::max(), "u32", v)) return false;
  out = static_cast<std::uint32_t>(v);
  return true;
}

bool Reader::read_u8(std::uint8_t& out) {
  std::uint64_t v;
  if (!unsigned_in_range(std::numeric_limits<std::uint8_t>::max(), "u8", v)) return false;
  out = static_cast<std::uint8_t>(v);
  return true;
}

bool Reader::read_i64(std::int64_t& out) {
  if (failed_) return false;
  if (peek() != Token::Number) return fail_invalid_type("i64");
  Number n;
  if (!parse_number(n)) return false;
  switch (n.kind) {
    case Number::Kind::Unsigned:
      // Kind::Unsigned covers all integers from 0 up, including those above 9223372036854775807
      // that do not fit here. Integers below the signed range come as Float and are refused
      // further down.
      if (n.u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return invalid_value("integer `" + std::to_string(n.u) + "`", "i64");
      out = static_cast<std::int64_t>(n.u);
      return true;
    case Number::Kind::Negative: out = n.i; return true;
    case Number::Kind::Float: return fail_shape("invalid type: floating point `" + float_text(n.f) + "`, expected i64");
  }
  return false;
}

bool Reader::read_f64(double& out) {
  if (failed_) return false;
  if (peek() != Token::Number) return fail_invalid_type("f64");
  Number n;
  if (!parse_number(n)) return false;
  switch (n.kind) {
    // Integers above 2^53 may be rounded to the nearest double.
    case Number::Kind::Unsigned: out = static_cast<double>(n.u); break;
    case Number::Kind::Negative: out = static_cast<double>(n.i); break;
    case Number::Kind::Float: out = n.f; break;
  }
  return true;
}

// In the object form index is set as soon as the word matches, before the null and the closing
// brace are checked, so it counts only when the call returns true. Words are compared exactly,
// including case.
bool Reader::read_enum(std::span<const std::string_view> words, std::size_t& index) {
  if (failed_) return false;
  auto match = [&](const std::string& w) {
    for (std::size_t i = 0; i < words.size(); ++i) {
      if (words[i] == w) {
        index = i;
        return true;
      }
    }
    return fail_shape("unknown variant `" + w + "`, expected " + expected_words(words));
  };
  switch (peek()) {
    case Token::String:
      if (!parse_string(&word_)) return false;
      return match(word_);
    case Token::Object: {
      if (!enter()) return false;
      skip_ws();
      if (pos_ >= s_.size()) return syntax_peek("EOF while parsing a value");
      if (s_[pos_] != '"') return fail_invalid_type("variant identifier");
      if (!parse_string(&word_) || !match(word_) || !parse_colon()) return false;
      if (peek() != Token::Null) return fail_invalid_type("unit");
      if (!parse_ident("ull")) return false;
      skip_ws();
      if (pos_ >= s_.size()) return syntax_peek("EOF while parsing an object");
      // A second key is refused here as well, because a comma is not the closing brace.
      if (s_[pos_] != '}') return syntax_peek("expected value");
      ++pos_;
      leave();
      return true;
    }
    case Token::End: return syntax_peek("EOF while parsing a value");
    default: return syntax_peek("expected value");
  }
}

// ---- containers -----------------------------------------------------------------

bool Reader::read_array(std::string_view expected, FunctionRef<bool(Reader&)> item) {
  if (failed_) return false;
  if (peek() != Token::Array) return fail_invalid_type(expected);
  if (!enter()) return false;
  bool first = true;
  for (std::size_t i = 0;; ++i) {
    const int more = next_item(first);
    if (more < 0) return false;
    if (more == 0) break;
    // Pushed before the item is read so that an error inside it carries the position. Popping it
    // afterwards is harmless even on failure, since fail_at has already copied the path. The
    // callback must consume the value: one left unread is taken for a missing comma by next_item.
    path_.push_back(PathEntry{{}, {}, i, PathEntry::Kind::Index});
    const bool ok = item(*this);
    path_.pop_back();
    if (!ok) return false;
  }
  leave();
  return true;
}

bool Reader::read_tuple(std::string_view expected, std::size_t size, FunctionRef<bool(Reader&, std::size_t)> item) {
  if (failed_) return false;
  if (peek() != Token::Array) return fail_invalid_type(expected);
  if (!enter()) return false;
  bool first = true;
  std::size_t count = 0;
  for (;; ++count) {
    const int more = next_item(first);
    if (more < 0) return false;
    if (more == 0) break;
    path_.push_back(PathEntry{{}, {}, count, PathEntry::Kind::Index});
    // Surplus items are skipped instead of stopping at once, so the message gives the true length
    // (three items for a pair say "invalid length 3") and a syntax error among them is reported
    // first.
    const bool ok = count < size ? item(*this, count) : skip_value();
    path_.pop_back();
    if (!ok) return false;
  }
  leave();
  if (count != size) {
    return fail_shape("invalid length " + std::to_string(count) + ", expected " + std::string(expected));
  }
  return true;
}

// Values go into their targets as they are read, so a read that fails midway leaves the earlier
// fields changed. Fields are found by a linear search over the names.
bool Reader::read_record(std::string_view name, std::span<const Field> fields, std::size_t min_array_len) {
  if (failed_) return false;
  const Token t = peek();
  if (t == Token::Object) {
    if (!enter()) return false;
    // Tracks the first 128 fields only; a required field at a later position would always count as
    // missing, so a longer record needs a wider set.
    std::bitset<128> seen;
    bool first = true;
    for (;;) {
      const int more = next_key(first, &key_);
      if (more < 0) return false;
      if (more == 0) break;
      std::size_t f = 0;
      while (f < fields.size() && fields[f].name != key_) ++f;
      if (f < fields.size()) {
        // Tested before the colon and the value, so the first value is not overwritten. Unknown
        // keys are not tracked and may repeat.
        if (f < seen.size() && seen[f]) return fail_shape("duplicate field `" + key_ + "`");
        if (f < seen.size()) seen[f] = true;
        if (!parse_colon()) return false;
        // Points at the field's own name and not at key_, because a nested record read by this
        // field reuses key_ for its keys.
        path_.push_back(PathEntry{fields[f].name, {}, 0, PathEntry::Kind::Key});
        const bool ok = fields[f].read(*this);
        path_.pop_back();
        if (!ok) return false;
      } else {
        if (!parse_colon()) return false;
        // An unknown key has no lasting name to point at, so key_ is copied before skip_value can
        // overwrite it.
        path_.push_back(PathEntry{{}, key_, 0, PathEntry::Kind::OwnedKey});
        const bool ok = skip_value();
        path_.pop_back();
        if (!ok) return false;
      }
    }
    leave();
    // Checked after the closing brace, so a syntax error or a bad value anywhere in the object
    // comes first. Of several absent fields the first in field order is named.
    for (std::size_t f = 0; f < fields.size(); ++f) {
      if (fields[f].presence == Presence::Required && !(f < seen.size() && seen[f]))
        return fail_shape("missing field `" + std::string(fields[f].name) + "`");
    }
    return true;
  }
  // In the array form position alone picks the field, so reordering the field list changes how
  // such input is read.
  if (t == Token::Array) {
    if (!enter()) return false;
    bool first = true;
    std::size_t count = 0;
    for (;; ++count) {
      const int more = next_item(first);
      if (more < 0) return false;
      if (more == 0) break;
      path_.push_back(PathEntry{{}, {}, count, PathEntry::Kind::Index});
      const bool ok = count < fields.size() ? fields[count].read(*this) : skip_value();
      path_.pop_back();
      if (!ok) return false;
    }
    leave();
    // presence is not consulted in this form: min_array_len alone says which fields may be left
    // out, and those left out keep their earlier values. With 5 fields and a minimum of 3, lengths
    // 3 to 5 pass.
    if (count < min_array_len || count > fields.size()) {
      return fail_shape("invalid length " + std::to_string(count) + ", expected struct " + std::string(name) +
                        " with " + std::to_string(fields.size()) + " elements");
    }
    return true;
  }
  return fail_invalid_type("struct " + std::string(name));
}

// Adds nothing to path_, so an error deep inside a skipped value carries only the path to that
// value. Nested containers still count towards the depth limit.
bool Reader::skip_value() {
  if (failed_) return false;
  switch (peek()) {
    case Token::Null: return parse_ident("ull");
    case Token::Bool: return s_[pos_] == 't' ? parse_ident("rue") : parse_ident("alse");
    case Token::Number: {
      // The number is converted even though it is dropped, so 1e400 under an unknown key still
      // refuses the document.
      Number n;
      return parse_number(n);
    }
    case Token::String: return parse_string(nullptr);
    case Token::Array: {
      if (!enter()) return false;
      bool first = true;
      for (;;) {
        const int more = next_item(first);
        if (more < 0) return false;
        if (more == 0) break;
        if (!skip_value()) return false;
      }
      leave();
      return true;
    }
    case Token::Object: {
      if (!enter()) return false;
      bool first = true;
      for (;;) {
        const int more = next_key(first, &key_);
        if (more < 0) return false;
        if (more == 0) break;
        if (!parse_colon() || !skip_value()) return false;
      }
      leave();
      return true;
    }
    case Token::End: return syntax_peek("EOF while parsing a value");
    case Token::Other: return syntax_peek("expected value");
  }
  return false;
}

bool Reader::finish() {
  if (failed_) return false;
  skip_ws();
  if (pos_ < s_.size()) return syntax_peek("trailing characters");
  return true;
}

// The reader keeps a view of text, which must stay alive during the call. finish runs only when
// the callback succeeded. A callback that returns false should first have recorded its refusal
// through the reader, because the error handed back is the reader's own.
Result<void, ReadError> read_document_with(std::string_view text, FunctionRef<bool(Reader&)> read) {
  Reader r(text);
  if (!read(r) || !r.finish()) return fail(r.take_error());
  return {};
}

}  // namespace wendrill_core::json

#pragma once
// The strict pull reader shared by every record.
//
// One pass over the text straight into the record: no tree is built. The
// reader takes strict JSON only (no byte-order mark, comments, trailing commas,
// raw control characters or lone surrogates), refuses strings that are not
// valid UTF-8, limits nesting to 127 levels, and reports the first error met
// as a ReadError ("{reason} at line {l} column {c}", its category and the path
// of the failing value).
//
// Usage: a record gets an ADL reader `bool read_json(json::Reader&, T&)` that
// lists its fields; required/defaulted, duplicate keys, unknown keys, the
// array form and null handling (only std::optional takes null) are done here.
//
//   struct ChunkState { std::uint32_t index = 0; std::uint64_t start = 0, end = 0, written = 0; };
//
//   bool read_json(json::Reader& r, ChunkState& c) {
//     return r.read_record("ChunkState",
//                          {json::required("index", c.index), json::required("start", c.start),
//                           json::required("end", c.end), json::required("written", c.written)},
//                          /*min_array_len=*/4);
//   }
//
//   Result<ChunkState, json::ReadError> r = json::read_document<ChunkState>(text);
//   // or, for HTTP bodies: json::read_document_bytes<ChunkState>(bytes)
//
// Field value types handled by read_value: std::string, std::uint64_t,
// std::uint32_t, std::uint8_t, std::int64_t, bool, double, std::optional<T>
// (null = none), std::vector<T> (a JSON array, null refused), and any T with an
// ADL `bool read_json(json::Reader&, T&)`. Enumerations use Reader::read_enum;
// a custom field reader is Field{name, Presence::..., [&](json::Reader& r) {...}}.
#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "json/function_ref.h"
#include "json/json_error.h"

namespace wendrill_core::json {

class Reader;

// What may stand in place of an absent key.
enum class Presence : std::uint8_t {
  Required,   // "missing field `{}`" after the object
  Defaulted,  // the target keeps the value it had before the read
};

struct Field {
  std::string_view name;
  Presence presence;
  std::function<bool(Reader&)> read;  // reads the value into its target
};

// The kind of the next value, from its first byte.
enum class Token : std::uint8_t { Null, Bool, Number, String, Array, Object, End, Other };

struct Number {
  enum class Kind : std::uint8_t { Unsigned, Negative, Float } kind = Kind::Unsigned;
  std::uint64_t u = 0;  // Unsigned
  std::int64_t i = 0;   // Negative
  double f = 0;         // Float
};

inline constexpr int kMaxDepth = 128;  // containers nested this deep are refused

class Reader {
 public:
  // The text must be valid UTF-8 inside the strings that are read; a string
  // that is not is refused ("invalid unicode code point").
  explicit Reader(std::string_view text) : s_(text) {}
  explicit Reader(std::span<const std::uint8_t> bytes)
      : s_(reinterpret_cast<const char*>(bytes.data()), bytes.size()) {}

  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // After the first failure every call returns false and the error stays.
  bool failed() const { return failed_; }
  const ReadError& error() const { return err_; }
  ReadError take_error() { return std::move(err_); }

  // Skips white space and tells the kind of the next value.
  Token peek();

  // Typed values. Each returns false (and records the error) when the value
  // is not of the asked form.
  bool read_null();
  bool read_bool(bool& out);
  bool read_string(std::string& out);
  bool read_u64(std::uint64_t& out);
  bool read_u32(std::uint32_t& out);
  bool read_u8(std::uint8_t& out);
  bool read_i64(std::int64_t& out);
  bool read_f64(double& out);
  bool read_number(Number& out);  // any JSON number

  // A closed enumeration: one of `words` exactly as a string, or an object
  // whose only key is one of the words with the value null. `index` is the
  // position of the word in `words`.
  bool read_enum(std::span<const std::string_view> words, std::size_t& index);
  bool read_enum(std::initializer_list<std::string_view> words, std::size_t& index) {
    return read_enum(std::span<const std::string_view>(words.begin(), words.size()), index);
  }

  // A JSON array; `item` is called once per item (with its position on the
  // path). Anything else: "invalid type: {}, expected {expected}".
  bool read_array(std::string_view expected, FunctionRef<bool(Reader&)> item);

  // A JSON array of exactly `size` items, e.g. a header pair ("a tuple of size 2").
  // Fewer or more: "invalid length {n}, expected {expected}".
  bool read_tuple(std::string_view expected, std::size_t size, FunctionRef<bool(Reader&, std::size_t)> item);

  // A record: a JSON object keyed by the field names, or a JSON array of the
  // field values in field order of which the first `min_array_len` must be
  // present. `name` is the record's type name ("DownloadJob"), used in the
  // messages "struct DownloadJob" and "struct DownloadJob with 35 elements".
  bool read_record(std::string_view name, std::span<const Field> fields, std::size_t min_array_len);
  bool read_record(std::string_view name, std::initializer_list<Field> fields, std::size_t min_array_len) {
    return read_record(name, std::span<const Field>(fields.begin(), fields.size()), min_array_len);
  }

  // Any well-formed value, discarded.
  bool skip_value();

  // Only white space may follow the value ("trailing characters").
  bool finish();

  // Refusals for custom field readers.
  // "invalid type: {what is at the cursor}, expected {expected}" (consumes a scalar).
  bool fail_invalid_type(std::string_view expected);
  bool fail_shape(std::string reason);        // at the current position
  bool fail_syntax(std::string_view reason);  // at the next byte

  std::size_t offset() const { return pos_; }

 private:
  struct PathEntry {
    std::string_view key;
    std::string owned;
    std::size_t index = 0;
    enum class Kind : std::uint8_t { Key, OwnedKey, Index } kind = Kind::Key;
  };

  bool fail_at(ErrorCategory cat, std::string reason, std::size_t end);
  bool syntax_here(std::string_view reason) { return fail_at(ErrorCategory::Syntax, std::string(reason), pos_); }
  bool syntax_peek(std::string_view reason);

  void skip_ws();
  bool enter();  // after consuming '[' or '{'
  void leave() { --depth_; }
  bool parse_ident(std::string_view rest);
  bool parse_number(Number& out);
  // The parts of a number: the integer part after the sign (`overflow` once it passes the
  // unsigned range), the digits after "." or an exponent, and a float from its text.
  bool scan_integer_part(std::uint64_t& value, bool& overflow);
  bool scan_digits();
  bool parse_float(std::size_t start, bool neg, bool neg_exponent, Number& out);
  bool parse_string(std::string* out);  // cursor on the opening quote
  bool parse_hex4(std::uint32_t& out);
  // Array and object iteration after the opening bracket. Return 1 when an
  // item/key follows, 0 at the end (bracket consumed), -1 on error.
  int next_item(bool& first);
  int next_key(bool& first, std::string* key);  // reads the key, not the colon
  bool parse_colon();
  std::string describe_value();  // empty on a syntax error
  bool invalid_value(std::string unexpected, std::string_view expected);
  bool unsigned_in_range(std::uint64_t max, std::string_view expected, std::uint64_t& out);

  std::string_view s_;
  std::size_t pos_ = 0;
  int depth_ = 0;
  bool failed_ = false;
  ReadError err_;
  std::vector<PathEntry> path_;
  std::string key_;
  std::string word_;
};

// ---- value readers by type (found through ADL on Reader) --------------------

inline bool read_value(Reader& r, std::string& v) { return r.read_string(v); }
inline bool read_value(Reader& r, std::uint64_t& v) { return r.read_u64(v); }
inline bool read_value(Reader& r, std::uint32_t& v) { return r.read_u32(v); }
inline bool read_value(Reader& r, std::uint8_t& v) { return r.read_u8(v); }
inline bool read_value(Reader& r, std::int64_t& v) { return r.read_i64(v); }
inline bool read_value(Reader& r, bool& v) { return r.read_bool(v); }
inline bool read_value(Reader& r, double& v) { return r.read_f64(v); }

template <class T>
requires requires(Reader& r, T& v) {
  { read_json(r, v) } -> std::same_as<bool>;
}
bool read_value(Reader& r, T& v) { return read_json(r, v); }

template <class T>
bool read_value(Reader& r, std::optional<T>& v) {
  if (r.peek() == Token::Null) {
    if (!r.read_null()) return false;
    v.reset();
    return true;
  }
  T item{};
  if (!read_value(r, item)) return false;
  v = std::move(item);
  return true;
}

template <class T>
bool read_value(Reader& r, std::vector<T>& v) {
  std::vector<T> items;
  if (!r.read_array("a sequence", [&](Reader& rr) {
        items.emplace_back();
        return read_value(rr, items.back());
      }))
    return false;
  v = std::move(items);
  return true;
}

// ---- field helpers ----------------------------------------------------------

template <class T>
Field required(std::string_view name, T& target) {
  return Field{name, Presence::Required, [&target](Reader& r) { return read_value(r, target); }};
}

template <class T>
Field defaulted(std::string_view name, T& target) {
  return Field{name, Presence::Defaulted, [&target](Reader& r) { return read_value(r, target); }};
}

// ---- whole documents --------------------------------------------------------

// Reads one value of T (starting from `initial`, which supplies the values of
// absent defaulted keys) and refuses anything but white space after it.
template <class T>
Result<T, ReadError> read_document(std::string_view text, T initial = T{}) {
  Reader r(text);
  if (!read_value(r, initial) || !r.finish()) return fail(r.take_error());
  return initial;
}

template <class T>
Result<T, ReadError> read_document_bytes(std::span<const std::uint8_t> bytes, T initial = T{}) {
  return read_document<T>(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                          std::move(initial));
}

// The same with a custom reader for the top value.
Result<void, ReadError> read_document_with(std::string_view text, FunctionRef<bool(Reader&)> read);

// "one of `a`, `b`, `c`", "`a` or `b`", "`a`": the expectation of an enumeration.
std::string expected_words(std::span<const std::string_view> words);

}  // namespace wendrill_core::json

#pragma once
// The compact writer shared by every record: one pass straight into the
// output, no tree in between. No white space; strings escape only the
// quotation mark, the backslash and characters below U+0020.
//
//   std::string out;
//   json::Writer w(out);
//   w.begin_object();
//   w.field("index", c.index).field("start", c.start);   // commas are automatic
//   w.key("list").begin_array().u64(1).u64(2).end_array();
//   w.end_object();
//
// write_value/field handle std::string(_view), the integer types, bool,
// std::optional<T> (null when empty), std::vector<T> and any T with an ADL
// `void write_json(json::Writer&, const T&)`.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wendrill_core::json {

class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  Writer& key(std::string_view name);

  Writer& string(std::string_view s);
  Writer& u64(std::uint64_t v);
  Writer& i64(std::int64_t v);
  Writer& boolean(bool v);
  Writer& null();
  // Shortest decimal that reads back, always with a fraction or an exponent
  // ("50.0", "33.333333333333336", "1e20"); null when not finite.
  Writer& f64(double v);
  // Already-formed JSON text, inserted as one value.
  Writer& raw(std::string_view json);

  template <class T>
  Writer& field(std::string_view name, const T& value);

  std::string& out() { return out_; }

 private:
  void before_value();

  std::string& out_;
  std::uint64_t has_items_ = 0;  // bit d: the container at depth d has an item
  int depth_ = 0;
  bool after_key_ = false;
};

// Appends `s` as a JSON string (with its quotes). Bytes that are not valid
// UTF-8 are written as U+FFFD, so the text always reads back.
void append_json_string(std::string& out, std::string_view s);

inline void write_value(Writer& w, std::string_view v) { w.string(v); }
inline void write_value(Writer& w, const std::string& v) { w.string(v); }
inline void write_value(Writer& w, const char* v) { w.string(v); }
inline void write_value(Writer& w, std::uint64_t v) { w.u64(v); }
inline void write_value(Writer& w, std::uint32_t v) { w.u64(v); }
inline void write_value(Writer& w, std::uint8_t v) { w.u64(v); }
inline void write_value(Writer& w, std::int64_t v) { w.i64(v); }
inline void write_value(Writer& w, bool v) { w.boolean(v); }
inline void write_value(Writer& w, double v) { w.f64(v); }

template <class T>
requires requires(Writer& w, const T& v) { write_json(w, v); }
void write_value(Writer& w, const T& v) { write_json(w, v); }

template <class T>
void write_value(Writer& w, const std::optional<T>& v) {
  if (v) {
    write_value(w, *v);
  } else {
    w.null();
  }
}

template <class T>
void write_value(Writer& w, const std::vector<T>& v) {
  w.begin_array();
  for (const auto& item : v) write_value(w, item);
  w.end_array();
}

template <class T>
Writer& Writer::field(std::string_view name, const T& value) {
  key(name);
  write_value(*this, value);
  return *this;
}

// The whole text of one value.
template <class T>
std::string to_json(const T& value) {
  std::string out;
  Writer w(out);
  write_value(w, value);
  return out;
}

}  // namespace wendrill_core::json

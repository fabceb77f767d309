#pragma once
// A record's fields, listed once for both directions. The list is a generic lambda that
// calls `each(name, member, presence)` for every field in order; it is handed a const
// record when writing and a mutable one when reading, so the keys written and the keys
// read can never drift apart.
//
//   constexpr auto kChunkFields = [](auto& c, auto&& each) {
//     each("index", c.index, json::Presence::Required);
//     each("start", c.start, json::Presence::Required);
//   };
//   void write_json(json::Writer& w, const ChunkState& c) { json::write_fields(w, c, kChunkFields); }
//   bool read_json(json::Reader& r, ChunkState& c) {
//     return json::read_fields(r, "ChunkState", c, kChunkFields, /*min_array_len=*/2);
//   }
//
// Writing gives an object of every field in list order (the presence plays no part);
// reading is Reader::read_record over the same list.
#include <cstddef>
#include <string_view>
#include <vector>

#include "json/json_reader.h"
#include "json/json_writer.h"

namespace wendrill_core::json {

// Short names for the presence column of a field list (`using json::R;` in a source).
inline constexpr Presence R = Presence::Required;
inline constexpr Presence D = Presence::Defaulted;

template <class Record, class Fields>
void write_fields(Writer& w, const Record& record, const Fields& fields) {
  w.begin_object();
  fields(record, [&w](std::string_view name, const auto& value, Presence) { w.field(name, value); });
  w.end_object();
}

// The fields as Reader::read_record takes them, for a record that reads more keys after
// its list (the fields point into `record`).
template <class Record, class Fields>
std::vector<Field> field_list(Record& record, const Fields& fields) {
  std::size_t count = 0;
  fields(record, [&count](std::string_view, const auto&, Presence) { ++count; });
  std::vector<Field> list;
  list.reserve(count + 1);
  fields(record, [&list](std::string_view name, auto& target, Presence presence) {
    list.push_back(Field{name, presence, [&target](Reader& rr) { return read_value(rr, target); }});
  });
  return list;
}

template <class Record, class Fields>
bool read_fields(Reader& r, std::string_view type_name, Record& record, const Fields& fields,
                 std::size_t min_array_len) {
  return r.read_record(type_name, field_list(record, fields), min_array_len);
}

}  // namespace wendrill_core::json

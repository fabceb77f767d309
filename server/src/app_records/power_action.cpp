/*
 * Maps each power action to its JSON word and back through one table indexed by the enum's value.
 */
#include "app_records/power_action.h"

#include <array>

#include "json/json_reader.h"
#include "json/json_writer.h"

namespace wendrill {

namespace json = wendrill_core::json;

namespace {
// The order must match PowerAction's numbers: Sleep is 2 and kWords[2] is "sleep". A new action
// needs its word at the same position.
constexpr std::array<std::string_view, 5> kWords = {"none", "quit", "sleep", "hibernate", "shutdown"};
}

std::string_view power_action_word(PowerAction action) { return kWords[static_cast<std::size_t>(action)]; }

bool read_json(json::Reader& r, PowerAction& action) {
  std::size_t i = 0;
  // On a refusal the caller's action keeps its value.
  if (!r.read_enum(kWords, i)) return false;
  action = static_cast<PowerAction>(i);
  return true;
}

void write_json(json::Writer& w, PowerAction action) { w.string(power_action_word(action)); }

wendrill_core::Result<PowerAction, json::ReadError> power_action_from_word(std::string_view json_value) {
  return json::read_document<PowerAction>(json_value);
}

}  // namespace wendrill

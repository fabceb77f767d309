#pragma once
// The action to perform once every download has finished.
#include <cstdint>
#include <string_view>

#include "base/result.h"
#include "json/json_error.h"

namespace wendrill_core::json {
class Reader;
class Writer;
}  // namespace wendrill_core::json

namespace wendrill {

enum class PowerAction : std::uint8_t { None = 0, Quit = 1, Sleep = 2, Hibernate = 3, Shutdown = 4 };

std::string_view power_action_word(PowerAction action);

// Reads a JSON value holding one of the five words, exactly ("sleep", or {"sleep":null}).
wendrill_core::Result<PowerAction, wendrill_core::json::ReadError> power_action_from_word(std::string_view json_value);

bool read_json(wendrill_core::json::Reader& r, PowerAction& action);
void write_json(wendrill_core::json::Writer& w, PowerAction action);

}  // namespace wendrill

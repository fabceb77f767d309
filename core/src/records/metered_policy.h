#pragma once
// How link bonding uses metered links: the settings' choice and the engine's rule.
#include <cstdint>
#include <string_view>

namespace wendrill_core {

namespace json {
class Reader;
class Writer;
}  // namespace json

enum class MeteredPolicy : std::uint8_t { Skip = 0, Cap = 1, Allow = 2 };

// "skip", "cap" or "allow".
std::string_view metered_policy_word(MeteredPolicy policy);
bool read_json(json::Reader& r, MeteredPolicy& policy);
void write_json(json::Writer& w, MeteredPolicy policy);

}  // namespace wendrill_core

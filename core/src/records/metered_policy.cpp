/*
 * Converts a metered-link policy to and from its JSON word, with one table for both directions.
 */
#include "records/metered_policy.h"

#include <array>

#include "json/json_reader.h"
#include "json/json_writer.h"

namespace wendrill_core {

namespace {
// A word's index is its enumerator's value: "cap" sits at 1 because Cap is 1.
constexpr std::array<std::string_view, 3> kPolicyWords = {"skip", "cap", "allow"};
}

std::string_view metered_policy_word(MeteredPolicy policy) { return kPolicyWords[static_cast<std::size_t>(policy)]; }

bool read_json(json::Reader& r, MeteredPolicy& policy) {
  std::size_t i = 0;
  // A failed read leaves policy unchanged.
  if (!r.read_enum(kPolicyWords, i)) return false;
  policy = static_cast<MeteredPolicy>(i);
  return true;
}

void write_json(json::Writer& w, MeteredPolicy policy) { w.string(metered_policy_word(policy)); }

}  // namespace wendrill_core

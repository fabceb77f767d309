#include "http/headers.h"

#include "base/ascii.h"

namespace wendrill_core {

std::optional<std::string_view> HeaderMap::get(std::string_view name) const {
  for (const auto& [n, v] : entries_) {
    if (equals_ascii_nocase(n, name)) return std::string_view(v);
  }
  return std::nullopt;
}

std::vector<std::string_view> HeaderMap::get_all(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [n, v] : entries_) {
    if (equals_ascii_nocase(n, name)) out.emplace_back(v);
  }
  return out;
}

}  // namespace wendrill_core

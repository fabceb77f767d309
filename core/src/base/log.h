#pragma once
// Loggers by target name. The process installs the output and the level
// filter once at start; code anywhere asks for its target's logger here.
#include <spdlog/spdlog.h>

#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>

namespace wendrill_core {

// The logger registered under `target`; when there is none yet, one is made
// with the default logger's output, the registered format and the level the
// filter gives that target. Never null.
std::shared_ptr<spdlog::logger> logger(std::string_view target);

namespace log_detail {
void append_field(std::string& out, std::string_view name, std::string_view value);
inline void append_fields(std::string&) {}
template <class V, class... Rest>
void append_fields(std::string& out, std::string_view name, const V& value, const Rest&... rest) {
  if constexpr (std::is_convertible_v<const V&, std::string_view>) {
    append_field(out, name, std::string_view(value));
  } else {
    append_field(out, name, fmt::format("{}", value));
  }
  append_fields(out, rest...);
}
}  // namespace log_detail

// A message followed by its named fields: `with_fields("chunk retry", "index", 3, "error", e)`
// gives `chunk retry index=3 error="…"`; text values are quoted when needed.
template <class... Fields>
std::string with_fields(std::string_view message, const Fields&... fields) {
  static_assert(sizeof...(Fields) % 2 == 0, "fields come as name, value pairs");
  std::string out(message);
  log_detail::append_fields(out, fields...);
  return out;
}

}  // namespace wendrill_core

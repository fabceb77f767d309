#include "base/log.h"

#include <spdlog/details/registry.h>

#include <mutex>

namespace wendrill_core {

std::shared_ptr<spdlog::logger> logger(std::string_view target) {
  const std::string name(target);
  if (auto found = spdlog::get(name)) return found;
  // Creation is serialised so two threads never register the same name.
  static std::mutex creating;
  std::lock_guard lock(creating);
  if (auto found = spdlog::get(name)) return found;
  auto base = spdlog::default_logger();
  auto made = std::make_shared<spdlog::logger>(name, base->sinks().begin(), base->sinks().end());
  // Takes the registered format, the level the filter names for this target, and registers it.
  spdlog::initialize_logger(made);
  return made;
}

namespace log_detail {

void append_field(std::string& out, std::string_view name, std::string_view value) {
  out += ' ';
  out += name;
  out += '=';
  const bool plain = !value.empty() && value.find_first_of(" \t\r\n\"\\=") == std::string_view::npos;
  if (plain) {
    out += value;
    return;
  }
  out += '"';
  for (char c : value) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out += c;
    }
  }
  out += '"';
}

}  // namespace log_detail
}  // namespace wendrill_core

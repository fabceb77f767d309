#include "base/log.h"

#include <spdlog/details/registry.h>

#include <algorithm>
#include <mutex>

#include "base/debug_quote.h"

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
  const auto control = [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; };
  const bool plain = !value.empty() && value.find_first_of(" \"\\=") == std::string_view::npos &&
                     std::none_of(value.begin(), value.end(), control);
  if (plain) {
    out += value;
    return;
  }
  out += debug_quoted(value);
}

}  // namespace log_detail
}  // namespace wendrill_core

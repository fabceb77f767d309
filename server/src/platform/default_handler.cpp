#include "platform/default_handler.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string_view>

#include "runtime/child_process.h"

namespace wendrill {
namespace {

// The program in an absolute PATH folder; relative entries would search the working folder.
std::optional<std::filesystem::path> on_path(std::string_view name) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    const std::size_t colon = rest.find(':');
    const std::string_view entry = rest.substr(0, colon);
    if (!entry.empty() && entry.front() == '/') {
      const auto p = std::filesystem::path(entry) / name;
      std::error_code ec;
      if (std::filesystem::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0) return p;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

}  // namespace

bool open_with_default_handler(const std::string& target) {
  if (const auto xdg = on_path("xdg-open")) {
    if (auto child = wendrill_core::spawn_program(*xdg, {target})) {
      child->detach();
      return true;
    }
  }
  if (const auto gio = on_path("gio")) {
    if (auto child = wendrill_core::spawn_program(*gio, {"open", target})) {
      child->detach();
      return true;
    }
  }
  return false;
}

}  // namespace wendrill

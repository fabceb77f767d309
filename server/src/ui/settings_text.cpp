#include "ui/settings_text.h"

namespace wendrill::ui {

std::string speed_limit_text(std::optional<std::uint64_t> bps) { return bps ? std::to_string(*bps / 1024) : ""; }

std::string auto_delete_text(std::optional<std::uint64_t> seconds) {
  return seconds ? std::to_string(*seconds / 3600) : "";
}

std::string extensions_text(const std::vector<std::string>& extensions) {
  std::string out;
  for (std::size_t i = 0; i < extensions.size(); ++i) {
    if (i > 0) out += ", ";
    out += extensions[i];
  }
  return out;
}

}  // namespace wendrill::ui

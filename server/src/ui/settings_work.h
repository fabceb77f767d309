#pragma once
// The Settings page's own state beside the edit copies: its result text, the
// adapter list and the work it runs off the UI thread.
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "engine/net_adapter.h"

namespace wendrill::ui {

struct SettingsWork {
  std::optional<std::string> message;  // under "Save settings"; each save replaces it
  std::vector<wendrill_core::NetAdapter> adapters;  // never saved
  // Running off the UI thread, looked at once per frame:
  std::optional<std::future<std::vector<wendrill_core::NetAdapter>>> listing;  // list_adapters
  std::optional<std::future<std::optional<std::string>>> saving;   // the store's message on failure
  std::optional<std::future<std::optional<std::string>>> picking;  // the chosen folder
};

}  // namespace wendrill::ui

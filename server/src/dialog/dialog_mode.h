#pragma once
// How a download-window process was started: following one job, or first
// collecting a new download for a captured link.
#include <optional>
#include <string>
#include <variant>

#include "records/uuid.h"

namespace wendrill {

// A download window following one job.
struct DownloadDialog {
  wendrill_core::Uuid id;
  bool operator==(const DownloadDialog&) const = default;
};

// A new-download window for a captured link.
struct NewDialog {
  std::string url;
  std::optional<std::string> filename;
  std::optional<std::string> referer;
  std::optional<std::string> page;
  std::optional<std::string> kind;
  std::optional<std::string> agent;
  // Handed over apart from the arguments (platform/self_process.h); `url` goes without it.
  std::optional<std::string> link_password{};
  bool operator==(const NewDialog&) const = default;
};

using DialogMode = std::variant<DownloadDialog, NewDialog>;

}  // namespace wendrill

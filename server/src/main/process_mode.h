#pragma once
// What the command line makes of this process.
#include <optional>
#include <string>
#include <variant>
#include <vector>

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
  bool operator==(const NewDialog&) const = default;
};

using DialogMode = std::variant<DownloadDialog, NewDialog>;

struct MainProcess {
  bool operator==(const MainProcess&) const = default;
};
struct MeteredProbe {
  bool operator==(const MeteredProbe&) const = default;
};

using ProcessMode = std::variant<MainProcess, MeteredProbe, DialogMode>;

// The mode for the arguments after the program's path. Never fails: what
// selects nothing else is the main process.
ProcessMode select_mode(const std::vector<std::string>& args);

}  // namespace wendrill

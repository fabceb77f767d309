#pragma once
// What the command line makes of this process.
#include <string>
#include <variant>
#include <vector>

#include "dialog/dialog_mode.h"

namespace wendrill {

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

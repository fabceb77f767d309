#pragma once
// The system commands behind the power actions: systemd suspends, hibernates and shuts
// down. Absolute paths and argument lists; no shell ever sees the text.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app_records/power_action.h"
#include "base/result.h"

namespace wendrill {

struct PowerCommand {
  std::filesystem::path program;
  std::vector<std::string> args;
  // The program and its arguments joined with single spaces, for the log and the report.
  std::string text() const;
};

// The message logged in users' sessions before a shutdown.
inline constexpr const char* kShutdownMessage = "Wendrill finished your downloads";

// Sleep, hibernate and shutdown have a command; none and quit have none.
std::optional<PowerCommand> power_command(PowerAction action);

// Starts the command and lets go of it (it is reaped when it ends); the system's reason
// when it cannot be started.
wendrill_core::Result<void, std::string> start_power_command(const PowerCommand& command);

}  // namespace wendrill

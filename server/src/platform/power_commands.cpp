/*
 * Turns a power action into a fixed program with its arguments, and starts such a command without
 * waiting for it. An error from the start means only that the program did not start; what the
 * running command does afterwards is not reported back.
 */
#include "platform/power_commands.h"

#include "runtime/child_process.h"

namespace wendrill {

std::string PowerCommand::text() const {
  std::string out = program.string();
  // Nothing is quoted, so the spaces inside the shutdown message look like separators: the text is
  // for reading, not for splitting back into arguments.
  for (const auto& a : args) out += " " + a;
  return out;
}

std::optional<PowerCommand> power_command(PowerAction action) {
  switch (action) {
    case PowerAction::Sleep: return PowerCommand{"/usr/bin/systemctl", {"suspend"}};
    case PowerAction::Hibernate: return PowerCommand{"/usr/bin/systemctl", {"hibernate"}};
    // One minute's notice, so the message reaches every session before the power goes.
    case PowerAction::Shutdown: return PowerCommand{"/usr/sbin/shutdown", {"-P", "+1", kShutdownMessage}};
    case PowerAction::None:
    case PowerAction::Quit: break;
  }
  return std::nullopt;
}

wendrill_core::Result<void, std::string> start_power_command(const PowerCommand& command) {
  auto child = wendrill_core::spawn_program(command.program, command.args);
  if (!child) return wendrill_core::fail(std::move(child).error());
  child->detach();
  return {};
}

}  // namespace wendrill

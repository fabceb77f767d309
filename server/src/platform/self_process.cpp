#include "platform/self_process.h"

namespace wendrill {

std::optional<wendrill_core::ChildProcess> spawn_self(const std::vector<std::string>& args,
                                                      const std::optional<std::filesystem::path>& executable) {
  if (!executable) return std::nullopt;
  auto child = wendrill_core::spawn_program(*executable, args);
  if (!child) return std::nullopt;  // the callers report the failure themselves
  return std::move(*child);
}

std::optional<wendrill_core::ChildProcess> spawn_self(const std::vector<std::string>& args) {
  return spawn_self(args, wendrill_core::self_executable());
}

bool launch_self(const std::vector<std::string>& args, const std::optional<std::filesystem::path>& executable) {
  auto child = spawn_self(args, executable);
  if (!child) return false;
  child->detach();
  return true;
}

bool launch_self(const std::vector<std::string>& args) { return launch_self(args, wendrill_core::self_executable()); }

}  // namespace wendrill

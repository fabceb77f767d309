#include "main/entry.h"

#include <cstdio>
#include <variant>

#include "main/logging.h"
#include "main/main_process.h"
#include "main/process_mode.h"
#include "platform/metered_probe_main.h"

namespace wendrill {
namespace {

int run_dialog(const DialogMode&) {
  // No logging, runtime or database in this mode.
  std::fputs("Error: the download window is not available in this build\n", stderr);
  return 1;
}

}  // namespace

int run_entry(const std::vector<std::string>& args) {
  const ProcessMode mode = select_mode(args);
  if (std::holds_alternative<MeteredProbe>(mode)) {
    metered_probe_main();
    return 0;
  }
  if (const auto* dialog = std::get_if<DialogMode>(&mode)) return run_dialog(*dialog);
  return run_main_process();
}

}  // namespace wendrill

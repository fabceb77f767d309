#include "platform/metered_probe_main.h"

#include <cstdio>

#include "net/metered_probe.h"
#include "platform/network_manager.h"

namespace wendrill {

void metered_probe_main() {
  // Well inside the parent's wait, so an answer always arrives in time.
  constexpr std::chrono::milliseconds kBudget{3000};
  const auto view = query_network_manager(kBudget);
  if (!view) return;
  const std::string answer = wendrill_core::format_probe_answer(view->addresses, view->default_metered);
  std::fwrite(answer.data(), 1, answer.size(), stdout);
  std::fflush(stdout);
}

}  // namespace wendrill

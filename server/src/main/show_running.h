#pragma once
// The second start's request to the running main process: POST /api/show on its local
// API, so the user sees the window they asked for. Blocking, bounded by a few seconds.
#include <string>

#include "base/result.h"

namespace wendrill {

// `address` is host:port as the running process binds it ("127.0.0.1:4173", "[::1]:4173").
// The error says why the running process did not answer 200.
wendrill_core::Result<void, std::string> ask_running_to_show(const std::string& address);

}  // namespace wendrill

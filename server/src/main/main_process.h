#pragma once

namespace wendrill {

// The main process: logging, runtime, shared state, tray, background tasks and the main
// window on this thread. Returns only through the process's end; the result is its code.
int run_main_process();

}  // namespace wendrill

#pragma once
// SIGTERM, SIGINT and SIGHUP as requests to end the program: the handler only writes the
// signal's number into a pipe, and a thread of its own reads it and calls the given
// function outside signal context, so it may save and log.
#include <functional>

namespace wendrill {

// Installs the handlers and starts the reading thread (never joined). Call once, early.
// False when the pipe or the thread cannot be had; the default actions then stay.
bool start_quit_signals(std::function<void(int signal_number)> on_signal);

}  // namespace wendrill

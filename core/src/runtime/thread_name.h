#pragma once
// Names for the program's threads, as tools like top and gdb show them.

namespace wendrill_core {

// The name of every worker and blocking thread of the async runtime and of the HTTP threads.
inline constexpr const char* kEngineThreadName = "wendrill-engine";

// Names the calling thread; Linux keeps at most 15 bytes of it.
void set_thread_name(const char* name);

}  // namespace wendrill_core

#pragma once
// The process's open-file limit. Desktops start programs with a soft limit of 1024
// descriptors while the hard limit is far higher; downloads with many ranges and a busy
// local API need more than that.
#include <string>

#include "base/result.h"

namespace wendrill {

// Raises the soft RLIMIT_NOFILE to the hard limit; the soft limit now in force, or the
// system's message. Called once at start, before any thread opens descriptors.
wendrill_core::Result<unsigned long long, std::string> raise_open_file_limit();

}  // namespace wendrill

#pragma once
// Opening a file, folder or web link with the desktop's default handler.
#include <string>

namespace wendrill {

// Starts xdg-open (else "gio open") on `target` without waiting; false when
// neither can be started. The target reaches the opener as one argument.
bool open_with_default_handler(const std::string& target);

}  // namespace wendrill

#pragma once
// Writing a whole buffer to a descriptor, however the kernel splits it.
//
// Thread contract: a plain blocking call; safe on any thread that may block.
#include <string_view>

namespace wendrill_core {

// Writes every byte, again after a signal broke in; 0 when all went out, else the errno
// of the failed write (EIO when the descriptor took nothing).
int write_all(int fd, std::string_view bytes);

}  // namespace wendrill_core

/*
 * Raises the soft descriptor limit to the hard one, which needs no privilege, and reports the
 * limit in force. When the two are already equal nothing is set; a failed system call gives its
 * errno text.
 */
#include "platform/open_file_limit.h"

#include <sys/resource.h>

#include <cerrno>
#include <cstring>

namespace wendrill {

wendrill_core::Result<unsigned long long, std::string> raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return wendrill_core::fail(std::string(std::strerror(errno)));
  if (limit.rlim_cur != limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) return wendrill_core::fail(std::string(std::strerror(errno)));
    limit = raised;
  }
  return static_cast<unsigned long long>(limit.rlim_cur);
}

}  // namespace wendrill

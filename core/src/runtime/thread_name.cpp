#include "runtime/thread_name.h"

#include <pthread.h>

#include <cstring>
#include <string>

namespace wendrill_core {

void set_thread_name(const char* name) {
  // The kernel refuses names longer than 15 bytes instead of cutting them.
  std::string cut(name, strnlen(name, 15));
  pthread_setname_np(pthread_self(), cut.c_str());
}

}  // namespace wendrill_core

#include <malloc.h>

#include <string>
#include <vector>

#include "main/entry.h"

// glibc gives each thread that allocates under contention an arena of its own, up to eight
// per core, and memory freed into one stays there: after a burst of downloads the process
// kept its peak size. Two arenas hold the engine's few busy threads without contention to
// speak of.
constexpr int kMallocArenas = 2;

int main(int argc, char** argv) {
  ::mallopt(M_ARENA_MAX, kMallocArenas);
  return wendrill::run_entry(std::vector<std::string>(argv + 1, argv + argc));
}

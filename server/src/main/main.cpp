#include <malloc.h>

#include <string>
#include <vector>

#include "main/entry.h"

// glibc gives each thread that allocates under contention an arena of its own, up to eight
// per core, and memory freed into one stays there: after a burst of downloads the process
// kept its peak size. Two arenas hold the engine's few busy threads without contention to
// speak of.
constexpr int kMallocArenas = 2;
// Left to itself glibc raises its threshold for mapping an allocation on its own past every
// large block freed, up to 32 MiB, so one large answer (the job list of thousands) moved
// later ones into the heap, where they stayed. A fixed threshold keeps those mapped and
// handed back on free; a body block (512 KiB) stays below it.
constexpr int kMallocMmapThreshold = 1 << 20;

int main(int argc, char** argv) {
  ::mallopt(M_ARENA_MAX, kMallocArenas);
  ::mallopt(M_MMAP_THRESHOLD, kMallocMmapThreshold);
  return wendrill::run_entry(std::vector<std::string>(argv + 1, argv + argc));
}

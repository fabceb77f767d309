/*
 * Splits a file of known size into inclusive byte ranges that cover it without gaps or overlap,
 * and measures such ranges without wrapping past 64 bits.
 */
#include "transfer/chunk_plan.h"

#include <algorithm>
#include <limits>

namespace wendrill_core {

std::uint64_t chunk_length(std::uint64_t start, std::uint64_t end) {
  if (end < start) return 1;
  const std::uint64_t span = end - start;
  if (span == std::numeric_limits<std::uint64_t>::max()) return span;
  return span + 1;
}

std::vector<ChunkState> plan_chunks(std::optional<std::uint64_t> total, std::uint32_t requested, bool supports_range) {
  std::vector<ChunkState> out;
  if (!total || *total == 0) {
    out.push_back(ChunkState{0, 0, kUnknownSizeEnd, 0});
    return out;
  }
  const std::uint64_t size = *total;
  if (!supports_range) {
    out.push_back(ChunkState{0, 0, size - 1, 0});
    return out;
  }
  std::uint64_t count = 1;
  if (requested != 0) {
    // The floor of 1 keeps the division below from dividing by zero when the file is smaller than
    // kMinChunkBytes.
    count = std::min<std::uint64_t>({requested, std::max<std::uint64_t>(1, size / kMinChunkBytes), kMaxChunks});
  }
  const std::uint64_t part = size / count;
  out.reserve(count);
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint64_t start = i * part;
    // The last range takes the division's remainder: 1000001 bytes in 3 ranges end at 333332,
    // 666665 and 1000000.
    const std::uint64_t end = (i + 1 == count) ? size - 1 : (i + 1) * part - 1;
    out.push_back(ChunkState{static_cast<std::uint32_t>(i), start, end, 0});
  }
  return out;
}

}  // namespace wendrill_core

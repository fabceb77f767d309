#pragma once
// Dividing a file into byte ranges, and the length rules every range follows.
#include <cstdint>
#include <optional>
#include <vector>

#include "records/download_job.h"

namespace wendrill_core {

// The end of the one range of a file whose size is unknown: 2^64 - 2, so the range's
// length is the largest u64 and only the end of the body ends it.
inline constexpr std::uint64_t kUnknownSizeEnd = 18446744073709551614ULL;
inline constexpr std::uint32_t kMaxChunks = 32;
inline constexpr std::uint64_t kMinChunkBytes = 262144;

// end - start + 1; 1 when end lies before start, the largest u64 when the sum overflows.
std::uint64_t chunk_length(std::uint64_t start, std::uint64_t end);
inline std::uint64_t chunk_length(const ChunkState& c) { return chunk_length(c.start, c.end); }
inline bool chunk_complete(const ChunkState& c) { return c.written >= chunk_length(c); }

// Up to 32 ranges of at least 256 KiB (unless the file is smaller), in index order.
std::vector<ChunkState> plan_chunks(std::optional<std::uint64_t> total, std::uint32_t requested, bool supports_range);

}  // namespace wendrill_core

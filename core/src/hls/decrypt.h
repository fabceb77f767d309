#pragma once
// AES-128-CBC decryption of HLS segments with PKCS#7 padding.
#include <cstdint>
#include <span>
#include <vector>

#include "base/core_error.h"
#include "hls/playlist.h"

namespace wendrill_core {

// The plain bytes of one segment; the key must be exactly 16 bytes.
CoreResult<std::vector<std::uint8_t>> decrypt_segment(std::span<const std::uint8_t> ciphertext,
                                                      std::span<const std::uint8_t> key, const Iv& iv);

// The IV of a key tag without one: the sequence number as a 128-bit
// big-endian number.
Iv sequence_iv(std::uint64_t sequence);
// The IV a segment is decrypted with: the key's own, else sequence_iv.
Iv segment_iv(const SegmentKey& key, std::uint64_t sequence);

}  // namespace wendrill_core

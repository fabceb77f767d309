/*
 * Steps through a byte stream frame by frame, gathering each head in head_ and then dropping the
 * payload by count. The position is kept between calls, so a head or payload may be split
 * anywhere.
 */
#include "api/ws_client_frames.h"

#include <algorithm>

namespace wendrill {

namespace {
constexpr unsigned kClose = 0x8;
constexpr unsigned kPong = 0xA;

bool reserved(unsigned opcode) { return (opcode >= 0x3 && opcode <= 0x7) || opcode >= 0xB; }
}  // namespace

ClientFrameScanner::Verdict ClientFrameScanner::scan(std::string_view bytes) {
  while (!ended_ && !bytes.empty()) {
    if (skip_ > 0) {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(skip_, bytes.size()));
      skip_ -= n;
      bytes.remove_prefix(n);
      continue;
    }
    head_[head_len_++] = static_cast<unsigned char>(bytes.front());
    bytes.remove_prefix(1);
    if (head_len_ < 2) continue;
    const unsigned opcode = head_[0] & 0x0F;
    if (opcode == kClose || reserved(opcode)) {
      ended_ = true;
      break;
    }
    // Tested at the second byte only, so a pong is counted once while its mask bytes still arrive.
    if (head_len_ == 2 && opcode == kPong) ++pongs_;
    const unsigned short_len = head_[1] & 0x7F;
    // 126 and 127 announce a length in the next 2 or 8 bytes, high byte first: 0x01 0x00 gives
    // 256.
    const std::size_t ext = short_len == 126 ? 2 : short_len == 127 ? 8 : 0;
    const std::size_t mask = (head_[1] & 0x80) ? 4 : 0;
    if (head_len_ < 2 + ext + mask) continue;
    std::uint64_t len = short_len;
    if (ext > 0) {
      len = 0;
      for (std::size_t i = 0; i < ext; ++i) len = (len << 8) | head_[2 + i];
    }
    skip_ = len;
    head_len_ = 0;
  }
  return ended_ ? Verdict::Ended : Verdict::Open;
}

}  // namespace wendrill

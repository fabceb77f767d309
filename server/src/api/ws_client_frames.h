#pragma once
// Follows the frames a progress-stream client sends, only far enough to see where each
// one begins, so the stream learns that the client is leaving, or answers its pings,
// without answering anything: Beast's reader would reply to pings and closes, which the
// stream never does.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace wendrill {

class ClientFrameScanner {
 public:
  enum class Verdict : std::uint8_t { Open, Ended };

  // Takes the client's next bytes, in order and in pieces of any size. Ended once a close
  // frame begins, or a frame that no WebSocket peer may send (a reserved opcode); every
  // other frame is skipped. Stays Ended.
  Verdict scan(std::string_view bytes);
  // How many pong frames have begun so far.
  std::uint64_t pongs() const { return pongs_; }

 private:
  std::array<unsigned char, 14> head_{};  // 2 bytes, up to 8 of length, 4 of mask
  std::size_t head_len_ = 0;
  std::uint64_t skip_ = 0;  // payload bytes of the current frame still to drop
  std::uint64_t pongs_ = 0;
  bool ended_ = false;
};

}  // namespace wendrill

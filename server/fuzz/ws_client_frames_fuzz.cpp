// The reader of the frames a progress-stream client sends, over any bytes. The bytes
// arrive in pieces of any size: the verdict and the count of pongs are the same however
// they are cut. Input: one byte of piece size, then the client's bytes.
#include <algorithm>
#include <cstdint>

#include "api/ws_client_frames.h"
#include "fuzz_support.h"

using namespace wendrill;
using wendrill_fuzz::expect;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = 1 + data[0];
  const auto bytes = wendrill_fuzz::as_text(data + 1, size - 1);

  ClientFrameScanner whole;
  const auto verdict = whole.scan(bytes);

  ClientFrameScanner cut;
  auto cut_verdict = ClientFrameScanner::Verdict::Open;
  for (std::size_t at = 0; at < bytes.size(); at += piece) {
    cut_verdict = cut.scan(bytes.substr(at, std::min(piece, bytes.size() - at)));
  }
  if (bytes.empty()) cut_verdict = cut.scan(bytes);

  expect(verdict == cut_verdict, "the verdict depends on how the bytes were cut");
  expect(whole.pongs() == cut.pongs(), "the pong count depends on how the bytes were cut");
  expect(whole.pongs() <= bytes.size() / 2, "more pongs than frames could begin");
  if (verdict == ClientFrameScanner::Verdict::Ended) {
    expect(whole.scan("\x89\x80") == ClientFrameScanner::Verdict::Ended, "an ended stream opened again");
  }
  return 0;
}

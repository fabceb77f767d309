#pragma once
// The body bytes of one transfer that its reader has not taken yet, and the rules that
// decide when the reader is woken for them and when the transfer is held back.
//
// Bytes sit in blocks of up to kBodyBlock: every block but the last is full, so the write
// callback copies each piece once, into the last block, and a read hands over one whole
// block. Each wake-up of a parked reader costs about as much CPU as a block's bytes, so a
// reader is woken at once only for a whole block (or the end, or an error); bytes short of
// a block wait at most kReaderWakeDelay. Once kBodyQueueLimit bytes are queued the write
// callback pauses the transfer; a read that drains the queue to half asks for it again.
//
// Thread contract: a BodyQueue is not synchronised; the transfer's mutex guards it. The
// rule functions are pure.
#include <cstddef>
#include <deque>
#include <string>
#include <vector>

#include "http/client.h"

namespace wendrill_core::http_detail {

class BodyQueue {
 public:
  // Appends `n` bytes at `p`, into the last block while it has room.
  void append(const char* p, std::size_t n);
  // The oldest block; the queue must not be empty.
  std::string take();
  // Keeps an emptied block of a block's capacity for the next pieces, up to one.
  void recycle(std::string&& block);
  // Drops every queued byte and every kept block.
  void clear();

  bool empty() const { return blocks_.empty(); }
  std::size_t bytes() const { return queued_; }

 private:
  std::deque<std::string> blocks_;
  std::vector<std::string> spare_;  // emptied blocks, capacity kBodyBlock
  std::size_t queued_ = 0;
};

// What the write callback does for the reader once a piece is queued.
enum class ReaderWake : unsigned char {
  None,   // no reader is parked, or its wake is already set
  Now,    // a whole block waits: wake it at once
  Later,  // wake it when the oldest queued byte has waited kReaderWakeDelay
};
ReaderWake reader_wake_after_append(std::size_t queued, bool reader_parked, bool wake_set);

// Whether the write callback holds the transfer back instead of queueing the piece.
inline bool queue_full(std::size_t queued) { return queued >= kBodyQueueLimit; }

// Whether a read that leaves `queued` bytes asks a held-back transfer to go on.
inline bool resume_after_read(std::size_t queued, bool paused, bool resume_asked) {
  return paused && !resume_asked && queued <= kBodyQueueLimit / 2;
}

}  // namespace wendrill_core::http_detail

#include "http/body_queue.h"

#include <algorithm>
#include <utility>

namespace wendrill_core::http_detail {

// One emptied block is kept for the next pieces; more only add memory and cache misses.
constexpr std::size_t kSpareBlocks = 1;

void BodyQueue::append(const char* p, std::size_t n) {
  queued_ += n;
  while (n > 0) {
    if (blocks_.empty() || blocks_.back().size() >= kBodyBlock) {
      if (!spare_.empty()) {
        blocks_.push_back(std::move(spare_.back()));
        spare_.pop_back();
      } else {
        blocks_.emplace_back().reserve(kBodyBlock);
      }
    }
    auto& b = blocks_.back();
    const std::size_t take = std::min(n, kBodyBlock - b.size());
    b.append(p, take);
    p += take;
    n -= take;
  }
}

std::string BodyQueue::take() {
  std::string front = std::move(blocks_.front());
  blocks_.pop_front();
  queued_ -= front.size();
  return front;
}

void BodyQueue::recycle(std::string&& block) {
  if (block.capacity() < kBodyBlock || spare_.size() >= kSpareBlocks) return;
  block.clear();
  spare_.push_back(std::move(block));
}

void BodyQueue::clear() {
  blocks_.clear();
  spare_.clear();
  queued_ = 0;
}

ReaderWake reader_wake_after_append(std::size_t queued, bool reader_parked, bool wake_set) {
  // A parked reader has taken everything before: the queue holds the oldest unread bytes.
  if (!reader_parked) return ReaderWake::None;
  if (queued >= kBodyBlock) return ReaderWake::Now;
  return wake_set ? ReaderWake::None : ReaderWake::Later;
}

}  // namespace wendrill_core::http_detail

#include "app/job_listing.h"

#include <algorithm>

#include "records/download_job.h"

namespace wendrill {

namespace wc = wendrill_core;

JobListing::JobListing(wc::Engine engine) : engine_(std::move(engine)), events_(wc::subscribe(engine_)) {}

std::shared_ptr<const std::string> JobListing::body() {
  std::lock_guard lock(mutex_);
  // Any event, a lag or a new membership count means a look at the registry; none means
  // the kept list is the list now.
  bool look = !started_;
  started_ = true;
  while (auto next = events_.try_recv()) {
    if (next->is_closed()) break;
    look = true;
  }
  const std::uint64_t membership = engine_.jobs().membership();
  if (membership != membership_) look = true;
  if (!look && body_) return body_;
  // Read before the look: a change made meanwhile shows as a new count next time.
  membership_ = membership;
  if (refresh_pieces() || !body_) build_body();
  return body_;
}

bool JobListing::refresh_pieces() {
  bool changed = false;
  bool reorder = false;
  for (auto& [id, piece] : pieces_) piece.seen = false;
  engine_.jobs().for_each([&](const wc::JobEntryPtr& e) {
    std::lock_guard entry_lock(e->mutex);
    auto [it, fresh] = pieces_.try_emplace(e->job.id);
    Piece& piece = it->second;
    piece.seen = true;
    if (!fresh && piece.revision == e->revision) return;
    if (fresh || piece.created_at != e->job.created_at) reorder = true;
    piece.revision = e->revision;
    piece.created_at = e->job.created_at;
    piece.added = e->added;
    // Written under the entry's lock: no copy of the record.
    piece.json.clear();
    piece.json.reserve(1024 + e->job.chunks.size() * 64);
    wc::write_job_json(e->job, piece.json);
    changed = true;
  });
  for (auto it = pieces_.begin(); it != pieces_.end();) {
    if (it->second.seen) {
      ++it;
      continue;
    }
    it = pieces_.erase(it);
    reorder = true;
  }
  if (reorder) {
    order_.clear();
    order_.reserve(pieces_.size());
    for (const auto& [id, piece] : pieces_) order_.push_back(&piece);
    // Newest first; of jobs created in the same second the one added last comes first.
    std::sort(order_.begin(), order_.end(), [](const Piece* a, const Piece* b) {
      if (a->created_at != b->created_at) return a->created_at > b->created_at;
      return a->added > b->added;
    });
  }
  return changed || reorder;
}

void JobListing::build_body() {
  std::size_t size = 2 + order_.size();
  for (const Piece* piece : order_) size += piece->json.size();
  // In place when no answer is still being sent from it: its memory is there already.
  std::shared_ptr<std::string> out = body_ && body_.use_count() == 1 ? body_ : std::make_shared<std::string>();
  out->clear();
  out->reserve(size);
  out->push_back('[');
  for (std::size_t i = 0; i < order_.size(); ++i) {
    if (i > 0) out->push_back(',');
    out->append(order_[i]->json);
  }
  out->push_back(']');
  body_ = std::move(out);
}

}  // namespace wendrill

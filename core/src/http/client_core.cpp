/*
 * Spreads a client's transfers over its threads and keeps what those threads share. start() must
 * succeed before the first add(), which picks a lane and binds the transfer to that lane's thread;
 * resume() and abandon() then go straight to it, and ended() gives the lane's load back and notes
 * a reusable connection for later picks. Lanes, roots and HTTP/2 origins each have a mutex of
 * their own.
 */
#include "http/client_core.h"

#include <algorithm>
#include <thread>

#include "http/curl_request.h"

namespace wendrill_core::http_detail {

// Half the cores, within 1 and 2: 0 (count unknown) to 3 cores give one thread, 4 or more give
// two.
std::size_t transfer_threads_for(unsigned cores) { return std::clamp<std::size_t>(cores / 2, 1, kMostTransferThreads); }

ClientCore::ClientCore() : most_threads_(transfer_threads_for(std::thread::hardware_concurrency())) {
  // Room for every lane from the start, so adding one never moves the others.
  lanes_.reserve(most_threads_);
}

ClientCore::~ClientCore() {
  std::vector<Lane> lanes;
  {
    std::lock_guard lk(lanes_mu_);
    // Swapped out so the joins run without lanes_mu_: a thread calling ended() meanwhile can lock
    // it and finds no lane to update.
    lanes.swap(lanes_);
  }
  // All are asked first, so they wind down together, then joined one by one.
  for (auto& lane : lanes) lane.thread->request_stop();
  lanes.clear();
  std::lock_guard lk(roots_mu);
  if (ca_store) X509_STORE_free(ca_store);
}

bool ClientCore::start() {
  auto thread = std::make_unique<TransferThread>(*this);
  if (!thread->start()) return false;
  std::lock_guard lk(lanes_mu_);
  lanes_.push_back(Lane{std::move(thread), 0, {}});
  threads_running_.store(lanes_.size(), std::memory_order_relaxed);
  return true;
}

// Called with lanes_mu_ held; the returned pointer is meant for use under that same lock.
ClientCore::Lane* ClientCore::pick_lane(const std::string& origin) {
  const auto now = std::chrono::steady_clock::now();
  for (auto& lane : lanes_) {
    auto it = lane.idle.find(origin);
    if (it == lane.idle.end()) continue;
    const bool fresh = now - it->second.since < kPoolIdleTimeout;
    // A stale entry goes whatever its count; a fresh one is spent by one, so a count of 2 serves
    // two transfers and then disappears.
    if (!fresh || --it->second.count == 0) lane.idle.erase(it);
    if (fresh) return &lane;
  }
  Lane* least =
      &*std::min_element(lanes_.begin(), lanes_.end(), [](const Lane& a, const Lane& b) { return a.load < b.load; });
  if (least->load == 0 || lanes_.size() >= most_threads_) return least;
  auto thread = std::make_unique<TransferThread>(*this);
  if (!thread->start()) return least;  // the running ones carry on
  Lane* started = &lanes_.emplace_back(Lane{std::move(thread), 0, {}});
  threads_running_.store(lanes_.size(), std::memory_order_relaxed);
  return started;
}

void ClientCore::add(std::shared_ptr<Transfer> t) {
  std::lock_guard lk(lanes_mu_);
  Lane* lane = pick_lane(t->origin);
  ++lane->load;
  // Set before posting, because the curl callbacks on that thread reach it through t->thread.
  t->thread = lane->thread.get();
  lane->thread->post_add(std::move(t));
}

void ClientCore::resume(std::shared_ptr<Transfer> t) {
  TransferThread* thread = t->thread;
  thread->post_resume(std::move(t));
}

void ClientCore::abandon(const std::shared_ptr<Transfer>& t) {
  {
    std::lock_guard lk(t->mu);
    if (t->abandoned) return;
    t->abandoned = true;
    t->body.clear();
    // A finished transfer needs no removal; for a running one, the flag makes on_write refuse
    // further pieces.
    if (t->done) return;
  }
  if (t->thread) t->thread->post_remove(t);
}

void ClientCore::ended(const TransferThread* thread, const Transfer& t, bool kept_connection) {
  std::lock_guard lk(lanes_mu_);
  for (auto& lane : lanes_) {
    if (lane.thread.get() != thread) continue;
    if (lane.load > 0) --lane.load;
    if (!kept_connection || t.origin.empty()) return;
    const auto now = std::chrono::steady_clock::now();
    // Sweeps all origins of the lane, so those never asked again do not pile up.
    std::erase_if(lane.idle, [&](const auto& entry) { return now - entry.second.since >= kPoolIdleTimeout; });
    auto& idle = lane.idle[t.origin];
    ++idle.count;
    idle.since = now;
    return;
  }
}

bool ClientCore::offers_http2(const std::string& origin) {
  std::lock_guard lk(http2_mu_);
  return http2_origins_.contains(origin);
}

void ClientCore::note_http2(const std::string& origin) {
  std::lock_guard lk(http2_mu_);
  http2_origins_.insert(origin);
}

}  // namespace wendrill_core::http_detail

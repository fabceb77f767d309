#include "ui/job_list.h"

#include <algorithm>

namespace wendrill::ui {

const Job* JobList::find(const JobId& id) const {
  auto it = index_.find(id);
  return it == index_.end() ? nullptr : &jobs_[it->second];
}

void JobList::reindex(std::size_t from) {
  for (std::size_t i = from; i < jobs_.size(); ++i) index_[jobs_[i].id] = i;
}

void JobList::replace_all(std::vector<Job> jobs) {
  jobs_ = std::move(jobs);
  index_.clear();
  index_.reserve(jobs_.size());
  reindex(0);
  ++version_;
  ++order_;
}

void JobList::put(Job job) {
  ++version_;
  if (auto it = index_.find(job.id); it != index_.end()) {
    Job& held = jobs_[it->second];
    const bool same_place = held.status == job.status && held.created_at == job.created_at &&
                            held.filename == job.filename && held.url == job.url && held.save_path == job.save_path;
    if (held.created_at == job.created_at) {
      held = std::move(job);
      if (!same_place) ++order_;
      return;
    }
    // Never seen: a record keeps its creation time. Placed anew to keep the order.
    const JobId id = held.id;
    erase(id);
  }
  ++order_;
  // A job new to the list is the last added: first among those of its second.
  const auto at =
      std::find_if(jobs_.begin(), jobs_.end(), [&](const Job& j) { return j.created_at <= job.created_at; });
  const auto pos = static_cast<std::size_t>(at - jobs_.begin());
  jobs_.insert(at, std::move(job));
  reindex(pos);
}

bool JobList::erase(const JobId& id) {
  auto it = index_.find(id);
  if (it == index_.end()) return false;
  const std::size_t pos = it->second;
  index_.erase(it);
  jobs_.erase(jobs_.begin() + static_cast<std::ptrdiff_t>(pos));
  // A list emptied by many removals gives its room back, a step at a time.
  if (jobs_.capacity() > 64 && jobs_.size() < jobs_.capacity() / 4) {
    jobs_.shrink_to_fit();
    index_.rehash(0);
  }
  reindex(pos);
  ++version_;
  ++order_;
  return true;
}

}  // namespace wendrill::ui

#include "ui/job_list.h"

#include <algorithm>
#include <iterator>

namespace wendrill::ui {

void tally_job(ShellStats& stats, const Job& job, bool out) {
  // Unsigned sums: taking out what was counted in gives the sum back exactly.
  const auto add = [out](std::uint64_t& to, std::uint64_t n) { to = out ? to - n : to + n; };
  if (job.status == JobStatus::Downloading) add(stats.throughput_bps, job.speed_bps);
  if (is_running(job.status)) add(stats.active, 1);
  if (job.status == JobStatus::Completed) add(stats.completed, 1);
  add(stats.transferred, job.downloaded_bytes);
}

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
  stats_ = {};
  for (const Job& j : jobs_) tally_job(stats_, j);
  ++version_;
  ++order_;
}

void JobList::put(Job job) {
  std::vector<Job> one;
  one.push_back(std::move(job));
  put_all(std::move(one));
}

void JobList::put_all(std::vector<Job> jobs) {
  std::vector<Job> added;  // new to the list, in the order given
  std::unordered_map<JobId, std::size_t> added_at;
  for (Job& job : jobs) {
    ++version_;
    if (auto it = added_at.find(job.id); it != added_at.end()) {
      Job& held = added[it->second];
      tally_job(stats_, held, true);
      tally_job(stats_, job);
      if (held.created_at == job.created_at) {
        held = std::move(job);
        continue;
      }
      // As one at a time would: taken out and added again, now the last added.
      added.erase(added.begin() + static_cast<std::ptrdiff_t>(it->second));
      added_at.clear();
      for (std::size_t i = 0; i < added.size(); ++i) added_at.emplace(added[i].id, i);
      added_at.emplace(job.id, added.size());
      added.push_back(std::move(job));
      continue;
    }
    if (auto it = index_.find(job.id); it != index_.end()) {
      Job& held = jobs_[it->second];
      const bool same_place = held.status == job.status && held.created_at == job.created_at &&
                              held.filename == job.filename && held.url == job.url && held.save_path == job.save_path;
      if (held.created_at == job.created_at) {
        tally_job(stats_, held, true);
        tally_job(stats_, job);
        held = std::move(job);
        if (!same_place) ++order_;
        continue;
      }
      // Never seen: a record keeps its creation time. Placed anew to keep the order.
      const JobId id = held.id;
      erase(id);
    }
    tally_job(stats_, job);
    added_at.emplace(job.id, added.size());
    added.push_back(std::move(job));
  }
  if (added.empty()) return;
  ++order_;
  // A job new to the list is the last added: first among those of its second, so of the
  // ones added here the later come first, and all before the list's own of that second.
  std::reverse(added.begin(), added.end());
  const auto newer = [](const Job& a, const Job& b) { return a.created_at > b.created_at; };
  std::stable_sort(added.begin(), added.end(), newer);
  const auto first_moved = static_cast<std::size_t>(
      std::find_if(jobs_.begin(), jobs_.end(), [&](const Job& j) { return j.created_at <= added.front().created_at; }) -
      jobs_.begin());
  std::vector<Job> merged;
  merged.reserve(jobs_.size() + added.size());
  std::merge(std::make_move_iterator(added.begin()), std::make_move_iterator(added.end()),
             std::make_move_iterator(jobs_.begin()), std::make_move_iterator(jobs_.end()), std::back_inserter(merged),
             newer);
  jobs_ = std::move(merged);
  reindex(first_moved);
}

bool JobList::erase(const JobId& id) { return erase_all(std::span<const JobId>(&id, 1)) == 1; }

std::size_t JobList::erase_all(std::span<const JobId> ids) {
  std::vector<bool> gone;
  std::size_t from = jobs_.size(), count = 0;
  for (const JobId& id : ids) {
    auto it = index_.find(id);
    if (it == index_.end()) continue;
    const std::size_t pos = it->second;
    if (gone.empty()) gone.resize(jobs_.size());
    gone[pos] = true;
    tally_job(stats_, jobs_[pos], true);
    index_.erase(it);
    from = std::min(from, pos);
    ++count;
  }
  if (count == 0) return 0;
  std::size_t kept = from;
  for (std::size_t i = from; i < jobs_.size(); ++i) {
    if (!gone[i]) jobs_[kept++] = std::move(jobs_[i]);
  }
  jobs_.erase(jobs_.begin() + static_cast<std::ptrdiff_t>(kept), jobs_.end());
  // A list emptied by many removals gives its room back, a step at a time.
  if (jobs_.capacity() > 64 && jobs_.size() < jobs_.capacity() / 4) {
    jobs_.shrink_to_fit();
    index_.rehash(0);
  }
  reindex(from);
  ++version_;
  ++order_;
  return count;
}

}  // namespace wendrill::ui

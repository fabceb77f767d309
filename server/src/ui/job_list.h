#pragma once
// The main window's own model of the engine's jobs: newest first, as the engine lists
// them (of jobs created in one second the one added last first), changed one job at a time as the event feed names
// them. Two counters let the pages keep what they derive from it: `version` moves with every change, `order` only when
// a job comes or goes or changes what the pages filter and sort on (status, name, link, folder), so a running job's
// progress leaves their row lists as they are. Touched on the window's thread only.
#include <cstdint>
#include <span>
#include <unordered_map>
#include <vector>

#include "widgets/job_view.h"

namespace wendrill::ui {

class JobList {
 public:
  JobList() = default;
  // Every job at once (tests, and the feed's full copies).
  explicit JobList(std::vector<Job> jobs) { replace_all(std::move(jobs)); }

  std::span<const Job> all() const { return jobs_; }
  // Read like the vector it holds.
  operator std::span<const Job>() const { return jobs_; }  // NOLINT(google-explicit-constructor)
  auto begin() const { return jobs_.begin(); }
  auto end() const { return jobs_.end(); }
  std::size_t size() const { return jobs_.size(); }
  bool empty() const { return jobs_.empty(); }
  const Job& operator[](std::size_t i) const { return jobs_[i]; }
  const Job* find(const JobId& id) const;

  // `jobs` in the order given (the engine's: newest created first).
  void replace_all(std::vector<Job> jobs);
  // Replaces the job with the same id in place, or adds it before the first job created
  // in its second or before it.
  void put(Job job);
  // False when no job has the id.
  bool erase(const JobId& id);

  std::uint64_t version() const { return version_; }
  std::uint64_t order() const { return order_; }

 private:
  void reindex(std::size_t from);

  std::vector<Job> jobs_;
  std::unordered_map<JobId, std::size_t> index_;
  std::uint64_t version_ = 0;
  std::uint64_t order_ = 0;
};

}  // namespace wendrill::ui

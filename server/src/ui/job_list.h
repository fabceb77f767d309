#pragma once
// The main window's own model of the engine's jobs: newest first, as the engine lists
// them (of jobs created in one second the one added last first), changed one job at a time as the event feed names
// them. Two counters let the pages keep what they derive from it: `version` moves with every change, `order` only when
// a job comes or goes or changes what the pages filter and sort on (status, name, link, folder), so a running job's
// progress leaves their row lists as they are. The top bar's figures over every job are kept as jobs come, change and
// go, so reading them costs nothing however many jobs there are. Touched on the window's thread only.
#include <cstdint>
#include <span>
#include <unordered_map>
#include <vector>

#include "widgets/job_view.h"

namespace wendrill::ui {

// The top bar's figures over a set of jobs.
struct ShellStats {
  std::uint64_t throughput_bps = 0;  // speeds of downloading jobs
  std::uint64_t active = 0;          // connecting or downloading: what the Monitor page lists
  std::uint64_t completed = 0;
  std::uint64_t transferred = 0;  // downloaded bytes of every job
};
// Counts `job` into the figures, or out of them when `out`.
void tally_job(ShellStats& stats, const Job& job, bool out = false);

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
  // Each job as put() would, one after the other, with the list moved once for all the
  // new ones rather than once for each.
  void put_all(std::vector<Job> jobs);
  // False when no job has the id.
  bool erase(const JobId& id);
  // The jobs with these ids, the list moved once; how many there were.
  std::size_t erase_all(std::span<const JobId> ids);

  std::uint64_t version() const { return version_; }
  std::uint64_t order() const { return order_; }
  // Over every job in the list, as it is now.
  const ShellStats& stats() const { return stats_; }

 private:
  void reindex(std::size_t from);

  std::vector<Job> jobs_;
  std::unordered_map<JobId, std::size_t> index_;
  std::uint64_t version_ = 0;
  std::uint64_t order_ = 0;
  ShellStats stats_;
};

}  // namespace wendrill::ui

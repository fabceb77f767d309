#pragma once
// The engine's fixed configuration and the option cells that settings fill.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "records/metered_policy.h"
#include "records/sort_rule.h"
#include "engine/secret_vault.h"

namespace wendrill_core {

// What the engine is built with. Only max_concurrent is fixed for the engine's life (a
// changed setting takes effect at the next start); download_dir and default_chunks are the
// first values of the new-job defaults, which every settings save replaces
// (set_new_job_defaults).
struct EngineConfig {
  std::filesystem::path download_dir;
  std::size_t max_concurrent = 1;
  std::uint32_t default_chunks = 8;
  // The longest wait for the next piece of a range's body (tests shorten it).
  std::chrono::milliseconds chunk_stall_timeout{20000};
  // Trusted beside the system's roots by every engine client (tests and benchmarks only).
  std::optional<std::filesystem::path> extra_ca_file;
  // Keeps the passwords of links beyond the run; none: in memory only.
  std::shared_ptr<SecretVault> secrets;
};

// What a new download takes when its request leaves it out: the folder and the number of
// ranges; a bonded run and a stream size their workers by the same count.
struct NewJobDefaults {
  std::filesystem::path download_dir;
  std::uint32_t default_chunks = 8;

  bool operator==(const NewJobDefaults&) const = default;
};

struct MeteredLimits {
  MeteredPolicy policy = MeteredPolicy::Cap;
  std::uint64_t cap_bytes = 52428800;

  bool operator==(const MeteredLimits&) const = default;
};

struct PostOptions {
  std::vector<SortRule> sort_rules;
  std::optional<std::filesystem::path> default_dir;
  bool scan_defender = false;
  bool always_checksum = false;
  bool auto_find_checksum = false;

  bool operator==(const PostOptions&) const = default;
};

}  // namespace wendrill_core

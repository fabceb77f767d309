/*
 * Translates the saved settings into the engine's own option types and hands them over group by
 * group. The helper functions only convert values; the calls that change the engine are all in
 * apply_settings. The short overload supplies the current local time and an empty adapter source.
 */
#include "app/apply_settings.h"

#include <limits>

#include "engine/engine_settings.h"

namespace wendrill {
namespace wc = wendrill_core;

wc::PostOptions post_options_from(const AppSettings& settings) {
  wc::PostOptions post;
  post.sort_rules = settings.sort_rules;
  post.default_dir = std::filesystem::path(settings.download_dir);
  post.scan_defender = settings.scan_defender;
  post.always_checksum = settings.always_checksum;
  post.auto_find_checksum = settings.auto_find_checksum;
  return post;
}

std::uint64_t metered_cap_bytes(std::uint64_t cap_mb) {
  constexpr std::uint64_t mib = 1048576;
  // Zero counts as 1 MiB, so the result is never below 1048576; a cap of 3 gives 3145728.
  const std::uint64_t mb = cap_mb == 0 ? 1 : cap_mb;
  // Caps too large for 64 bits mean "no practical cap".
  if (mb > std::numeric_limits<std::uint64_t>::max() / mib) return std::numeric_limits<std::uint64_t>::max();
  return mb * mib;
}

void apply_settings(const AppSettings& settings, const wc::Engine& engine, const wc::MeteredTableSource& metered_source,
                    LocalMoment now) {
  wc::set_new_job_defaults(engine, wc::NewJobDefaults{settings.download_dir, settings.default_chunks});
  wc::set_post_options(engine, post_options_from(settings));

  std::vector<wc::NetAdapter> bond;
  if (settings.bonding_enabled) {
    bond = wc::resolve_bond_adapters(settings.bonding_links, settings.bonding_metered, metered_source);
    // Bonding needs two adapters: a single one found gives the same empty list as bonding switched
    // off.
    if (bond.size() < 2) bond.clear();
  }
  // Called with an empty list too, so that switching bonding off also reaches the engine.
  wc::set_bond_adapters(engine, std::move(bond));

  wc::set_metered_limits(engine, settings.metered_policy, metered_cap_bytes(settings.metered_cap_mb));
  wc::set_global_speed_limit(engine, decide_schedule(settings, now).limit_bps);
}

void apply_settings(const AppSettings& settings, const wc::Engine& engine) {
  apply_settings(settings, engine, {}, local_moment_now());
}

}  // namespace wendrill

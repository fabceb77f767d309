#pragma once
// Which connections count as metered, asked of a short-lived child: the
// program's own executable started with "--metered-probe" prints one
// "ADDRESS=0|1" line per local address and then "default=0|1".
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "net/net_adapter.h"
#include "runtime/child_process.h"

namespace wendrill_core {

// How long a caller waits for the probe child before it is stopped.
inline constexpr std::chrono::milliseconds kMeteredProbeWait{6000};

// Runs the probe once: its standard output as valid UTF-8, or nothing (a seam for tests).
using ProbeRunner = std::function<std::optional<std::string>()>;

// The per-address lines of a probe answer; malformed lines are skipped and a
// later line for one address wins.
MeteredTable parse_probe_addresses(std::string_view answer);
// The first "default=" line of an answer: metered only for exactly "default=1";
// nothing when there is no such line.
std::optional<bool> parse_probe_default(std::string_view answer);

// The probe answer text the child prints.
std::string format_probe_answer(const std::vector<std::pair<IpAddress, bool>>& addresses,
                                std::optional<bool> default_metered);

// Starts `executable --metered-probe` with both outputs captured and waits
// until `wait` has passed; a child still running then is killed and reaped.
Result<ProgramOutput, RunFailure> spawn_metered_probe(const std::filesystem::path& executable,
                                                      std::chrono::milliseconds wait = kMeteredProbeWait);

// The standard output of a probe child of `executable`, or nothing when it
// could not start or did not finish in time. Blocks for up to `wait`.
std::optional<std::string> run_metered_probe(const std::filesystem::path& executable,
                                             std::chrono::milliseconds wait = kMeteredProbeWait);
// The same for the running executable.
std::optional<std::string> run_metered_probe();

// Per-address flags of one probe run; empty when the probe gives no answer.
MeteredTable probe_metered_adapters(const ProbeRunner& runner = {});

// Whether the main connection counts as metered: metered at once when
// WENDRILL_FORCE_METERED exists (with any value), else the probe's
// "default=" line, else nothing.
std::optional<bool> default_connection_metered(const ProbeRunner& runner = {});

}  // namespace wendrill_core

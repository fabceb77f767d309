#pragma once
// The process's one log output: text lines on standard output with time,
// level, target and message with its fields.
#include <optional>
#include <string>
#include <string_view>

namespace wendrill {

// Every target the program logs under.
inline constexpr std::string_view kLogTargets[] = {
    "wendrill",         "wendrill::store",       "wendrill::api",      "wendrill::tray",      "wendrill::power",
    "wendrill::update", "wendrill_core::engine", "wendrill_core::hls", "wendrill_core::post",
};

struct LogConfig {
  // The filter text, e.g. "debug" or "info,wendrill::store=debug"; nothing or
  // a text that does not parse means "info".
  std::optional<std::string> filter;
  bool colour = true;
};

// From SPDLOG_LEVEL and NO_COLOR (colour off when it is set and not empty).
LogConfig log_config_from_env();

// Installs the output and the filter and registers a logger per target.
// Called once at the start of the main process.
void install_logging(const LogConfig& config);

// Writes out whatever the loggers hold; before an immediate exit.
void flush_logs();

}  // namespace wendrill

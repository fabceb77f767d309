/*
 * Builds the process-wide spdlog set-up from two environment variables. The configuration read
 * first decides the sink and the levels, then one formatter and that single sink are shared by a
 * logger for each target. The order inside the installation matters, since spdlog gives a logger
 * its format and level when the logger is initialised.
 */
#include "main/logging.h"

#include <spdlog/cfg/helpers.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <cstdlib>
#include <memory>

#include "base/log.h"

namespace wendrill {
namespace {

// Upper-case level words, padded to one width: "INFO", "WARN", "ERROR", ...
class LevelFlag final : public spdlog::custom_flag_formatter {
 public:
  // Each word is five characters wide, so the target names after it line up; critical has no word
  // of its own and prints as ERROR.
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    std::string_view word;
    switch (msg.level) {
      case spdlog::level::trace: word = "TRACE"; break;
      case spdlog::level::debug: word = "DEBUG"; break;
      case spdlog::level::info: word = " INFO"; break;
      case spdlog::level::warn: word = " WARN"; break;
      case spdlog::level::err: word = "ERROR"; break;
      case spdlog::level::critical: word = "ERROR"; break;
      default: word = "  OFF"; break;
    }
    dest.append(word.data(), word.data() + word.size());
  }
  // spdlog copies the formatter for the loggers, and a copied pattern needs its own instance of
  // each custom flag.
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelFlag>(); }
};

}  // namespace

LogConfig log_config_from_env() {
  LogConfig config;
  if (const char* level = std::getenv("SPDLOG_LEVEL")) config.filter = std::string(level);
  const char* no_colour = std::getenv("NO_COLOR");
  // NO_COLOR set to an empty string counts as unset, so colour stays on.
  config.colour = no_colour == nullptr || *no_colour == '\0';
  return config;
}

void install_logging(const LogConfig& config) {
  spdlog::sink_ptr sink;
  if (config.colour) {
    // Colour codes are written even when standard output is a pipe or a file.
    sink = std::make_shared<spdlog::sinks::stdout_color_sink_mt>(spdlog::color_mode::always);
  } else {
    sink = std::make_shared<spdlog::sinks::stdout_sink_mt>();
  }

  auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
  // The flag has to be known before the pattern is set, because setting the pattern compiles it
  // and looks up '*' then.
  formatter->add_flag<LevelFlag>('*');
  formatter->set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%*%$ %n: %v");

  // The filter first, so every logger made from here on gets its level.
  spdlog::set_level(spdlog::level::info);
  if (config.filter) spdlog::cfg::helpers::load_levels(*config.filter);

  // Registering a name that is already taken throws, so earlier loggers go first.
  spdlog::drop_all();
  spdlog::set_formatter(std::move(formatter));
  auto main_logger = std::make_shared<spdlog::logger>(std::string(kLogTargets[0]), sink);
  spdlog::initialize_logger(main_logger);  // format and level as the others get them
  // The default logger's output is what loggers made later on share.
  spdlog::set_default_logger(main_logger);
  // Starts at 1 because target 0 is the main logger registered above.
  for (std::size_t i = 1; i < std::size(kLogTargets); ++i) (void)wendrill_core::logger(kLogTargets[i]);
  spdlog::flush_on(spdlog::level::warn);
}

void flush_logs() {
  spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->flush(); });
}

}  // namespace wendrill

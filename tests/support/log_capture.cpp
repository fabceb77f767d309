/*
 * Hooks a ring-buffer sink into an existing logger at construction and unhooks it at destruction.
 * In between, lines() filters the formatted lines the sink still holds.
 */
#include "support/log_capture.h"

#include <spdlog/sinks/ringbuffer_sink.h>

#include <algorithm>

#include "base/log.h"

namespace wendrill_test {

LogCapture::LogCapture(const std::string& target, std::size_t capacity)
    : logger_(wendrill_core::logger(target)), sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(capacity)) {
  logger_->sinks().push_back(sink_);
}

LogCapture::~LogCapture() {
  auto& sinks = logger_->sinks();
  sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
}

// Past `capacity` lines the sink drops its oldest, so early matches can be gone.
std::vector<std::string> LogCapture::lines(const std::string& needle) const {
  std::vector<std::string> out;
  for (const auto& line : sink_->last_formatted()) {
    if (line.find(needle) != std::string::npos) out.push_back(line);
  }
  return out;
}

}  // namespace wendrill_test

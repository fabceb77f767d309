#pragma once
// The log lines of one target, captured while the object lives.
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <spdlog/logger.h>
#include <spdlog/sinks/ringbuffer_sink.h>

namespace wendrill_test {

class LogCapture {
 public:
  explicit LogCapture(const std::string& target, std::size_t capacity = 256);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The lines holding `needle`, oldest first.
  std::vector<std::string> lines(const std::string& needle) const;
  std::size_t count(const std::string& needle) const { return lines(needle).size(); }

 private:
  std::shared_ptr<spdlog::logger> logger_;
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

}  // namespace wendrill_test

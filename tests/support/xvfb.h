#pragma once
// A private X server (Xvfb) for tests that open real windows.
#include <string>

#include "support/process_run.h"

namespace wendrill_test {

class Xvfb {
 public:
  // Starts Xvfb on a free display number it picks itself (waits at most 15 s).
  // ok() tells whether it is up; error() says why not.
  explicit Xvfb(int width = 1920, int height = 1200);
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  bool ok() const { return !display_.empty(); }
  const std::string& display() const { return display_; }  // such as ":42"
  const std::string& error() const { return error_; }

 private:
  StartedProcess server_;
  std::string display_;
  std::string error_;
};

}  // namespace wendrill_test

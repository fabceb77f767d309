#include "app/repeat_filter.h"

namespace wendrill {

bool RepeatFilter::admit(const std::string& message, Clock::time_point now) {
  // Messages out of their period are forgotten, so distinct errors cannot pile up.
  std::erase_if(last_, [&](const auto& kv) { return now - kv.second >= period_; });
  return last_.try_emplace(message, now).second;
}

}  // namespace wendrill

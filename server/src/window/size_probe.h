#pragma once
// The link size probe of both new-download forms: a typed link that has stood
// for half a second is asked, on a short thread of its own, how big its file
// is (the engine's probe: HEAD, then GET "bytes=0-0"); the finding waits in a
// shared slot that the form reads each frame.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/thread_annotations.h"

namespace wendrill {

namespace size_probe {
struct Idle {
  bool operator==(const Idle&) const = default;
};
struct Checking {
  bool operator==(const Checking&) const = default;
};
struct Known {
  std::uint64_t size = 0;
  bool operator==(const Known&) const = default;
};
struct Stream {
  bool operator==(const Stream&) const = default;
};
struct Unknown {
  bool operator==(const Unknown&) const = default;
};
}  // namespace size_probe

using SizeProbe =
    std::variant<size_probe::Idle, size_probe::Checking, size_probe::Known, size_probe::Stream, size_probe::Unknown>;

// Shared between the form and every probe thread it started. Each link the
// form acts on gets a new generation; a probe's finding lands only while its
// generation is still the current one, so a slow probe of an older link never
// overwrites what the field holds now. Any thread; each call takes the mutex once.
class SizeProbeSlot {
 public:
  SizeProbe get() const;
  // Form's thread: a new generation in state `v` (Checking for a probe, Idle
  // for a text that is no link); gives that generation.
  std::uint64_t begin(SizeProbe v);
  // Probe thread: stores the finding when `generation` is still current;
  // false when it was dropped.
  bool finish(std::uint64_t generation, SizeProbe finding);

 private:
  mutable std::mutex mutex_;
  SizeProbe value_ GUARDED_BY(mutex_) = size_probe::Idle{};
  std::uint64_t generation_ GUARDED_BY(mutex_) = 0;
};

struct SizeProbeTracker {
  std::string probed_url;  // the trimmed link last acted on
  std::optional<std::chrono::steady_clock::time_point> changed_at;
  std::shared_ptr<SizeProbeSlot> slot = std::make_shared<SizeProbeSlot>();
};

using ProbeHeaders = std::vector<std::pair<std::string, std::string>>;

// How the probe asks the form's window for frames.
struct ProbeRepaint {
  std::function<void()> soon;  // form's thread: a frame within about 250 ms
  std::function<void()> now;   // any thread: a frame as soon as possible
};

// What one frame's look at the link decides.
struct ProbeStep {
  enum class Kind : std::uint8_t { Nothing, Wait, Start, Clear };
  Kind kind = Kind::Nothing;
  std::string link;  // for Start: the trimmed link
};
// Updates the tracker for the link text seen at `now`: Nothing when the link
// is the one last acted on, Wait while its change has stood 500 ms or less,
// then Start for a web link and Clear for anything else.
ProbeStep size_probe_step(SizeProbeTracker& tracker, std::string_view link_text,
                          std::chrono::steady_clock::time_point now);

// Once per frame after the link field: acts on size_probe_step, starting a
// probe thread for a web link.
void start_size_probe(SizeProbeTracker& tracker, const ProbeRepaint& repaint, std::string_view link_text,
                      ProbeHeaders headers,
                      std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

// The finding for a link, asked on the calling thread (at most two requests,
// each limited to `per_request`). Never a Checking or Idle state.
SizeProbe probe_link_size_now(const std::string& link, const ProbeHeaders& headers,
                              std::chrono::milliseconds per_request = std::chrono::seconds(8));

// Probe thread body: the finding goes into the slot (unless a newer link
// took the slot meanwhile), then a repaint.
void probe_link_size(std::string link, ProbeHeaders headers, std::shared_ptr<SizeProbeSlot> slot,
                     std::uint64_t generation, std::function<void()> repaint);

// The line the form shows under its link field; empty for Idle.
std::string size_probe_text(const SizeProbeSlot& slot);
std::string size_probe_text(const SizeProbe& probe);

}  // namespace wendrill

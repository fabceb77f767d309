#pragma once
// The link size probe of both new-download forms: a typed link that has stood
// for half a second is asked how big its file is (the engine's probe: HEAD,
// then GET "bytes=0-0"). The probe runs as a task on the process's runtime;
// the form gets a ProbeRun at once and looks at it after each frame, as the
// window's other calls answer. A link that changes, or a form that goes,
// drops its ProbeRun, which aborts the task: a stale finding never lands and
// nothing of the probe outlives the form for long.
//
// Thread contract: a SizeProbeTracker and its ProbeRun belong to the form's
// thread; the finding is set once by the probe's task, from a runtime worker.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "http/client.h"
#include "http/own_api_address.h"
#include "runtime/runtime.h"
#include "runtime/task.h"
#include "runtime/task_group.h"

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

using ProbeHeaders = std::vector<std::pair<std::string, std::string>>;

// One probe on its way: its finding once the task has set it. Dropping it (or
// moving another into its place) asks the task to stop; the finding of a
// dropped probe goes nowhere.
class ProbeRun {
 public:
  ProbeRun(std::future<SizeProbe> finding, std::function<void()> stop)
      : finding_(std::move(finding)), stop_(std::move(stop)) {}
  ProbeRun(ProbeRun&& other) noexcept;
  ProbeRun& operator=(ProbeRun&& other) noexcept;
  ProbeRun(const ProbeRun&) = delete;
  ProbeRun& operator=(const ProbeRun&) = delete;
  ~ProbeRun();

  // The finding has been set (or the task is gone without one); never waits.
  bool ended() const;
  // The finding once ended, emptying the run; Unknown when the task set none.
  std::optional<SizeProbe> take();

 private:
  void stop();
  std::future<SizeProbe> finding_;
  std::function<void()> stop_;
};

// A finding that is there at once (a fake, a program without an engine).
ProbeRun probe_answered(SizeProbe finding);

// How a form starts the probe of a link (the process's runtime; tests may fake it).
using ProbeStarter = std::function<ProbeRun(std::string link, ProbeHeaders headers)>;

struct SizeProbeTracker {
  std::string probed_url;  // the trimmed link last acted on
  std::optional<std::chrono::steady_clock::time_point> changed_at;
  SizeProbe shown = size_probe::Idle{};  // what the form shows under its link field
  std::optional<ProbeRun> running;       // the probe of probed_url, until its finding is taken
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

// Once per frame after the link field: acts on size_probe_step. A link whose
// path names a playlist shows Stream without a request; another web link
// shows Checking and gets its probe from `start`, in place of any earlier one.
void start_size_probe(SizeProbeTracker& tracker, const ProbeStarter& start, std::string_view link_text,
                      ProbeHeaders headers,
                      std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

// After the frame: moves an ended probe's finding into `shown`. True when it did.
bool take_size_probe(SizeProbeTracker& tracker);

// The finding for a link, asked with `client` (at most two requests, each
// limited to `per_request`). Never Checking or Idle; every failure is Unknown.
// Throws only when the task running it is aborted.
boost::asio::awaitable<SizeProbe> probe_link_size(wendrill_core::HttpClient client, std::string link,
                                                  ProbeHeaders headers,
                                                  std::chrono::milliseconds per_request = std::chrono::seconds(8));

// The probe of `link` as a task started by `spawn`, with `client`; the task
// calls `repaint` once its finding is set. `spawn` gives what stops the task.
using ProbeSpawn = std::function<std::function<void()>(boost::asio::awaitable<void>)>;
ProbeRun start_probe_task(const ProbeSpawn& spawn, wendrill_core::HttpClient client, std::string link,
                          ProbeHeaders headers, std::function<void()> repaint);

// The probes of a process that has no engine (a download window): one small
// runtime and one client, both made at the first probe, for every probe. The
// client refuses to connect to `own_api` (the program's API, when known), as the
// engine's does. Its end aborts the probes still running and waits for them.
//
// Thread contract: starter() and the starter it gives are used on the form's
// thread; the end must not run on a runtime thread.
class SizeProbeRuntime {
 public:
  explicit SizeProbeRuntime(std::shared_ptr<wendrill_core::OwnApiAddress> own_api = nullptr)
      : own_api_(std::move(own_api)) {}
  ~SizeProbeRuntime();
  SizeProbeRuntime(const SizeProbeRuntime&) = delete;
  SizeProbeRuntime& operator=(const SizeProbeRuntime&) = delete;

  // Refers to this object, which must outlive it.
  ProbeStarter starter();
  // Probes started and not yet ended.
  std::size_t running() const { return tasks_.running(); }

 private:
  ProbeRun start(std::string link, ProbeHeaders headers);
  std::optional<wendrill_core::Runtime> runtime_;
  wendrill_core::TaskGroup tasks_;
  std::shared_ptr<wendrill_core::OwnApiAddress> own_api_;
  std::optional<wendrill_core::HttpClient> client_;
  // Gone with this object: a run dropped later has nothing left to stop.
  std::shared_ptr<const bool> alive_ = std::make_shared<const bool>(true);
};

// The line the form shows under its link field; empty for Idle.
std::string size_probe_text(const SizeProbeTracker& tracker);
std::string size_probe_text(const SizeProbe& probe);

}  // namespace wendrill

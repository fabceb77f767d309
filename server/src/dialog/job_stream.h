#pragma once
// The download window's side of the API's progress stream: a WebSocket client
// on a thread of its own that lays each frame of the followed job over the job
// slot, and tells the poll thread (dialog/job_poll.h) whether the stream is up
// and when the whole record should be read.
//
// Threads: the stream thread owns its socket; it meets the window only through
// the slots and the signal, each held for one store.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "dialog/job_poll.h"

namespace wendrill {

// After the stream breaks or cannot be opened: the wait before the next try.
inline constexpr std::chrono::milliseconds kStreamRetryAfter{1000};

// Host and port of an API base ("http://127.0.0.1:4173"); none when the base
// names no port.
struct StreamAddress {
  std::string host;
  std::string port;
};
std::optional<StreamAddress> stream_address(std::string_view api_base);

// One frame read off the stream: what it means for the followed job. Frames of
// other jobs are dropped without being read as a whole.
enum class FrameUse : std::uint8_t { Other, Applied, ReadRecord };
FrameUse take_frame(std::string_view frame, const wendrill_core::Uuid& id, JobSlot& slot);

// One stream, from the connection to its end (the API's, a read error, a frame
// that breaks the protocol): the stream is up in `signal` meanwhile, and the
// record is asked for once it opens. `window_token` (when not empty) goes in the
// handshake, which makes the stream a window's. Returns once it has ended.
void follow_stream_once(const StreamAddress& address, const std::string& host_header, const std::string& window_token,
                        const wendrill_core::Uuid& id, JobSlot& slot, FollowSignal& signal,
                        const std::function<void()>& repaint);

// Stream thread body, never returning: while `id_slot` names a job, keeps a
// stream open to the API, lays its frames over `job_slot` and asks `repaint`
// for a frame after each one of the job; tries again after a pause whenever
// the stream cannot be opened or ends.
[[noreturn]] void follow_job_stream(std::string api_base, std::string window_token, std::shared_ptr<JobIdSlot> id_slot,
                                    std::shared_ptr<JobSlot> job_slot, std::shared_ptr<FollowSignal> signal,
                                    std::function<void()> repaint);

}  // namespace wendrill

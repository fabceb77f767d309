#pragma once
// Giving a job a fresh link that leads to the same file, then resuming it.
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "engine/engine.h"
#include "engine/link_probe.h"

namespace wendrill_core {

inline constexpr const char* kDifferentFileText = "the new link points to a different file (its size is different)";
inline constexpr const char* kDifferentVideoText = "the new link is a different video (its length is different)";

// Headers, when given and not empty, replace the job's headers. A file job of known size
// takes only a link whose size can be read and is the same; its later requests then ask
// by the fresh link's validators. Any failure leaves the job as it was.
boost::asio::awaitable<CoreResult<DownloadJob>> refresh_link(Engine engine, Uuid id, std::string url,
                                                             std::optional<HeaderList> headers);

}  // namespace wendrill_core

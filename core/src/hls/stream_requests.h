#pragma once
// The requests of a stream download (playlists, keys, initialisation sections, segments):
// a GET on the engine's main client with the job's own headers, the status classes, whole
// bodies read with a size cap and a stall deadline, and the resolution of a link into the
// tracks to download (also used by the link refresh).
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/core_error.h"
#include "engine/link_probe.h"
#include "hls/playlist.h"
#include "http/client.h"
#include "http/get_request.h"
#include "http/url.h"

namespace wendrill_core {

// Size caps of the bodies read whole.
inline constexpr std::uint64_t kPlaylistLimit = 32ull << 20;
inline constexpr std::uint64_t kKeyLimit = 4096;
inline constexpr std::uint64_t kInitLimit = 64ull << 20;
inline constexpr std::chrono::milliseconds kStreamStall{20000};

// Expired for 401, 403, 404 and 410; none for 2xx; otherwise Other with `prefix` and the
// status with its reason phrase ("playlist request failed: " gives "... 500 Internal
// Server Error").
std::optional<CoreError> classify_stream_status(int status, std::string_view prefix);

// The whole body, each piece within `stall`; Other `too_large` once it passes `cap`.
boost::asio::awaitable<CoreResult<std::string>> read_whole_body(HttpResponse& response, std::uint64_t cap,
                                                                std::chrono::milliseconds stall,
                                                                std::string_view too_large);

// Sends the request; a send failure is Http, an answer's head that did not come within
// `stall` is Other "transfer stalled".
boost::asio::awaitable<CoreResult<HttpResponse>> send_stream_request(HttpClient client, HttpRequest request,
                                                                     std::chrono::milliseconds stall);

// A playlist's text and the address it was read from after redirects, which its relative
// addresses resolve against.
struct FetchedPlaylist {
  std::string text;
  Url base;
};

// One GET of a playlist.
boost::asio::awaitable<CoreResult<FetchedPlaylist>> fetch_playlist(HttpClient client, Url url, HeaderList headers,
                                                                   std::chrono::milliseconds stall = kStreamStall);

// The tracks of a stream link: a media playlist is the video track "v"; a master gives
// its best variant as "v" and that variant's audio rendition, when it has a playlist of
// its own that parses as a media playlist, as "a". Live streams are refused. Each
// playlist is read against the address it came from after redirects.
boost::asio::awaitable<CoreResult<std::vector<StreamTrack>>> resolve_stream_tracks(
    HttpClient client, Url url, HeaderList headers, std::chrono::milliseconds stall = kStreamStall);

std::uint64_t count_segments(const std::vector<StreamTrack>& tracks);

}  // namespace wendrill_core

/*
 * Resolves a stream link into the media playlists to download, by way of coroutines that send a
 * GET, judge its status, read the body under a cap and parse it. resolve_stream_tracks makes up to
 * three fetches one after another: the link, then for a master the chosen variant, then its audio
 * rendition. A failed fetch at any of these steps ends the resolution with that error. The
 * functions share no state; what they need travels in their arguments.
 */
#include "hls/stream_requests.h"

#include "base/log.h"
#include "http/reason_phrase.h"

namespace wendrill_core {

namespace asio = boost::asio;

std::optional<CoreError> classify_stream_status(int status, std::string_view prefix) {
  // The refused statuses are taken out first, or a 404 would fall through to the general error
  // below. Redirects that reach this point, such as a 304, count as failures too.
  if (is_refused_status(status)) return CoreError::expired(static_cast<std::uint16_t>(status));
  if (status >= 200 && status <= 299) return std::nullopt;
  return CoreError::other(std::string(prefix) + status_text(status));
}

asio::awaitable<CoreResult<std::string>> read_whole_body(HttpResponse& response, std::uint64_t cap,
                                                         std::chrono::milliseconds stall, std::string_view too_large) {
  // A declared length over the cap ends the read before any body is taken. A length may be absent,
  // so the loop counts the bytes as well.
  if (auto declared = declared_length(response); declared && *declared > cap) {
    co_return fail(CoreError::other(std::string(too_large)));
  }
  std::string body;
  // The deadline starts anew for each piece: with 20 seconds, a body whose pieces come 15 seconds
  // apart goes on for as long as it needs.
  for (;;) {
    auto piece = co_await response.read(stall);
    if (piece.timed_out()) co_return fail(CoreError::other(std::string(kStalledText)));
    if (piece.is_end()) break;
    if (piece.is_error()) co_return fail(std::move(piece.error));
    const std::string& data = piece.data;
    // Tested before the append, so `body` never grows past the cap. With a cap of 4096 and 4000
    // bytes held, a piece of 96 still fits and one of 97 fails.
    if (body.size() + data.size() > cap) co_return fail(CoreError::other(std::string(too_large)));
    body.append(data.data(), data.size());
  }
  co_return body;
}

asio::awaitable<CoreResult<HttpResponse>> send_stream_request(HttpClient client, HttpRequest request,
                                                              std::chrono::milliseconds stall) {
  auto sent = co_await client.send_within(std::move(request), stall);
  // An empty outer value means the time ran out; a failure of the request itself is inside it and
  // is passed on below.
  if (!sent) co_return fail(CoreError::other(std::string(kStalledText)));
  co_return std::move(*sent);
}

asio::awaitable<CoreResult<FetchedPlaylist>> fetch_playlist(HttpClient client, Url url, HeaderList headers,
                                                            std::chrono::milliseconds stall) {
  // `url` is kept out of the move here because it is the fallback base at the end.
  auto sent = co_await send_stream_request(client, build_get_request(url, headers), stall);
  if (!sent) co_return fail(std::move(sent).error());
  if (auto refused = classify_stream_status(sent->status(), "playlist request failed: ")) {
    co_return fail(std::move(*refused));
  }
  auto text = co_await read_whole_body(*sent, kPlaylistLimit, stall, "the playlist is too large");
  if (!text) co_return fail(std::move(text).error());
  // The client follows only http(s) redirects, so the address it ended at parses; should it
  // not, the address asked for is the base.
  auto reached = Url::parse(sent->url());
  co_return FetchedPlaylist{std::move(*text), reached ? std::move(*reached) : std::move(url)};
}

namespace {

// Address lines without #EXTINF are segments; the log says so, as the playlist did not.
void note_untimed_segments(const Playlist& playlist, const Url& base) {
  const auto* media = std::get_if<MediaPlaylist>(&playlist);
  if (!media || media->segments_without_extinf == 0) return;
  logger("wendrill_core::hls")
      ->warn(with_fields("playlist lists segments without #EXTINF; they are downloaded as segments", "playlist",
                         url_for_log(base.str()), "segments", media->segments_without_extinf));
}

// Takes the address and headers by reference, so they must live until the coroutine finishes; the
// callers below await it at once.
asio::awaitable<CoreResult<Playlist>> fetch_and_parse(HttpClient client, const Url& url, const HeaderList& headers,
                                                      std::chrono::milliseconds stall) {
  auto fetched = co_await fetch_playlist(client, url, headers, stall);
  if (!fetched) co_return fail(std::move(fetched).error());
  auto parsed = parse_playlist(fetched->text, fetched->base);
  if (parsed) note_untimed_segments(*parsed, fetched->base);
  co_return parsed;
}

}  // namespace

asio::awaitable<CoreResult<std::vector<StreamTrack>>> resolve_stream_tracks(HttpClient client, Url url,
                                                                            HeaderList headers,
                                                                            std::chrono::milliseconds stall) {
  auto top = co_await fetch_and_parse(client, url, headers, stall);
  if (!top) co_return fail(std::move(top).error());
  std::vector<StreamTrack> tracks;
  if (auto* media = std::get_if<MediaPlaylist>(&*top)) {
    tracks.push_back(StreamTrack{"v", std::move(*media)});
    co_return reject_live_stream(std::move(tracks));
  }
  // `master` points into `top`, which must stay alive and unmoved until choose_audio has read it,
  // after the variant's fetch.
  const auto& master = std::get<MasterPlaylist>(*top);
  auto best = require_playlist_streams(best_variant(master));
  if (!best) co_return fail(std::move(best).error());
  auto video = co_await fetch_and_parse(client, best->uri, headers, stall);
  if (!video) co_return fail(std::move(video).error());
  auto* video_media = std::get_if<MediaPlaylist>(&*video);
  // Only one level is followed: a variant that leads to another master is an error, which also
  // rules out a loop of masters.
  if (!video_media) co_return fail(nested_master_error());
  tracks.push_back(StreamTrack{"v", std::move(*video_media)});

  // A chosen rendition without a URI has its sound in the variant: no track of its own.
  if (auto rendition = choose_audio(master, *best); rendition && rendition->uri) {
    // Fetching and parsing are kept apart here because their failures differ: a failed request
    // ends the resolution, while fetch_and_parse would return a parse failure as the same kind of
    // error.
    auto fetched = co_await fetch_playlist(client, *rendition->uri, headers, stall);
    if (!fetched) co_return fail(std::move(fetched).error());
    // An audio playlist that does not parse, or is a master, is left out.
    auto audio = parse_playlist(fetched->text, fetched->base);
    if (audio) {
      note_untimed_segments(*audio, fetched->base);
      if (auto* audio_media = std::get_if<MediaPlaylist>(&*audio)) {
        tracks.push_back(StreamTrack{"a", std::move(*audio_media)});
      }
    }
  }
  // Checked once, with the video and any audio together.
  co_return reject_live_stream(std::move(tracks));
}

// Sums over all tracks: 300 in "v" and 298 in "a" give 598. Initialisation sections are not
// counted.
std::uint64_t count_segments(const std::vector<StreamTrack>& tracks) {
  std::uint64_t n = 0;
  for (const auto& t : tracks) n += t.playlist.segments.size();
  return n;
}

}  // namespace wendrill_core

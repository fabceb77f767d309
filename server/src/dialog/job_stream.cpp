/*
 * Holds a WebSocket to "/api/ws" open and turns its frames into changes of the job slot and
 * wake-ups for the poll thread. follow_job_stream loops over connection attempts, and
 * follow_stream_once runs one connection with blocking calls until an error ends it. take_frame's
 * answer for each frame decides whether the window is repainted and whether the whole record is
 * asked for as well.
 */
#include "dialog/job_stream.h"

#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "platform/window_token.h"

namespace wendrill {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

std::optional<StreamAddress> stream_address(std::string_view api_base) {
  constexpr std::string_view kScheme = "http://";
  if (!api_base.starts_with(kScheme)) return std::nullopt;
  std::string_view rest = api_base.substr(kScheme.size());
  // The last colon parts host from port, so "[::1]:4173" gives "::1" and "4173" once the brackets
  // are off. The port is whatever text follows, not checked here; the resolver's numeric_service
  // flag turns down one that is no number.
  const auto colon = rest.rfind(':');
  if (colon == std::string_view::npos || colon + 1 == rest.size()) return std::nullopt;
  std::string_view host = rest.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) return std::nullopt;
  return StreamAddress{std::string(host), std::string(rest.substr(colon + 1))};
}

FrameUse take_frame(std::string_view frame, const wendrill_core::Uuid& id, JobSlot& slot) {
  // Most frames are other jobs' (the stream opens with one frame per job): look
  // for the id before reading the whole frame.
  if (frame.find(id.to_string()) == std::string_view::npos) return FrameUse::Other;
  auto progress = progress_from_json(frame);
  // The text search can also hit the id inside some other field, so the parsed id decides.
  if (!progress || progress->id != id) return FrameUse::Other;
  return slot.apply_frame(*progress) ? FrameUse::ReadRecord : FrameUse::Applied;
}

void follow_stream_once(const StreamAddress& address, const std::string& host_header, const std::string& window_token,
                        const wendrill_core::Uuid& id, JobSlot& slot, FollowSignal& signal,
                        const std::function<void()>& repaint) {
  asio::io_context io;
  beast::error_code ec;
  tcp::resolver resolver(io);
  const auto endpoints = resolver.resolve(address.host, address.port, tcp::resolver::numeric_service, ec);
  if (ec) return;
  websocket::stream<tcp::socket> ws(io);
  asio::connect(ws.next_layer(), endpoints, ec);
  if (ec) return;
  // The decorator has to be set before the handshake, which builds the request it adds the header
  // to. It holds the token by reference; the caller's string outlives this call and the stream.
  if (!window_token.empty()) {
    ws.set_option(websocket::stream_base::decorator(
        [&window_token](websocket::request_type& req) { req.set(kWindowTokenHeader, window_token); }));
  }
  ws.handshake(host_header, "/api/ws", ec);
  if (ec) return;
  // Set only after the handshake, so the early returns above leave the signal down and the poll
  // thread at its faster pace.
  signal.set_stream_up(true);
  // The record is read once more: what changed before the stream opened.
  signal.read_record_now();
  beast::flat_buffer buffer;
  for (;;) {
    // read appends to the buffer; without this a frame would arrive glued to the ones before it.
    buffer.clear();
    ws.read(buffer, ec);
    if (ec) break;
    const std::string frame = beast::buffers_to_string(buffer.data());
    const FrameUse use = take_frame(frame, id, slot);
    if (use == FrameUse::Other) continue;
    if (use == FrameUse::ReadRecord) signal.read_record_now();
    if (repaint) repaint();
  }
  // Ends the poll thread's one-second wait at once, and its next waits are 250 ms.
  signal.set_stream_up(false);
  ws.next_layer().close(ec);
}

void follow_job_stream(std::string api_base, std::string window_token, std::shared_ptr<JobIdSlot> id_slot,
                       std::shared_ptr<JobSlot> job_slot, std::shared_ptr<FollowSignal> signal,
                       std::function<void()> repaint) {
  const std::optional<StreamAddress> address = stream_address(api_base);
  // The Host the API expects: the bind text, as requests name it.
  const std::string host_header = api_base.starts_with("http://") ? api_base.substr(7) : api_base;
  for (;;) {
    const auto id = id_slot->get();
    // Without an address the poll alone follows the job (and tells when the API is gone).
    if (id && address) follow_stream_once(*address, host_header, window_token, *id, *job_slot, *signal, repaint);
    // Without an id the slot is looked at again after 250 ms, so a newly submitted job is picked
    // up soon; after a stream that ended or failed the pause is a full second.
    std::this_thread::sleep_for(id ? kStreamRetryAfter : kPollEvery);
  }
}

}  // namespace wendrill

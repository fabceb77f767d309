#pragma once
// One request in flight on a client: the curl handle, the answer's head as it arrives,
// the body queue and the reader waiting on it.
//
// Thread contract: three parties touch a transfer and each field belongs to one of them.
// The fields set up before the transfer is posted are read-only afterwards (curl reads
// them on its transfer thread). That thread alone uses the reader-wake schedule.
// The reader's executor alone uses the stall timer. Everything else is shared between the
// transfer thread (curl's callbacks) and the reader, and guarded by `mu`.
#include <boost/asio/steady_timer.hpp>
#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/thread_annotations.h"
#include "http/body_queue.h"
#include "http/headers.h"
#include "runtime/wait_list.h"

namespace wendrill_core::http_detail {

class TransferThread;

struct Transfer {
  Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer();

  // Set up before the transfer is posted.
  CURL* easy = nullptr;
  std::string origin;  // "scheme://host:port" of the request, lower case
  curl_slist* header_list = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};
  // The transfer thread that carries it, chosen when it is posted.
  TransferThread* thread = nullptr;

  // Transfer thread only: whether HTTP/2 was offered, and whether the request was already
  // asked again offering it.
  bool offered_http2 = false;
  bool asked_with_http2 = false;
  // Transfer thread only: whether the request was asked again on a new connection, its
  // kept-alive one having turned out closed.
  bool asked_on_new_connection = false;

  // Transfer thread only: when the parked reader gets the bytes queued so far unless a
  // whole block or the end comes first, and whether it is listed in `due_wakes`.
  std::optional<std::chrono::steady_clock::time_point> wake_at;
  bool wake_listed = false;

  // Reader's executor only: one timer for every read's deadline, moved on when it fires
  // early instead of being set and cancelled per read (each cancel is a hand-over to
  // another worker). It keeps the transfer alive until it fires or the body has ended.
  std::optional<boost::asio::steady_timer> stall_timer;
  std::optional<std::chrono::steady_clock::time_point> stall_armed_for;

  std::mutex mu;
  runtime_detail::WaitList waiters GUARDED_BY(mu);
  // The answer being read; reset at every status line.
  int building_status GUARDED_BY(mu) = 0;
  std::string building_reason GUARDED_BY(mu);
  HeaderMap building GUARDED_BY(mu);
  std::optional<std::pair<std::string, std::string>> pending_field GUARDED_BY(mu);  // may still be folded
  // The final answer's head, once known.
  bool head_ready GUARDED_BY(mu) = false;
  int status GUARDED_BY(mu) = 0;
  std::string reason GUARDED_BY(mu);
  std::string url GUARDED_BY(mu);
  HeaderMap headers GUARDED_BY(mu);
  BodyQueue body GUARDED_BY(mu);
  // How often a parked reader was woken for queued bytes.
  std::uint64_t data_wakeups GUARDED_BY(mu) = 0;
  // The deadline of the read in progress, if it has one.
  std::optional<std::chrono::steady_clock::time_point> read_until GUARDED_BY(mu);
  bool paused GUARDED_BY(mu) = false;  // by the write callback, for a full queue
  bool resume_asked GUARDED_BY(mu) = false;
  bool done GUARDED_BY(mu) = false;
  CURLcode result GUARDED_BY(mu) = CURLE_OK;
  std::string error GUARDED_BY(mu);
  bool abandoned GUARDED_BY(mu) = false;

  // Adds the field read last to the head being built (a folded line may still extend it).
  void flush_field_locked();
  // The head being built is the final answer's: publishes it and wakes the waiter.
  void mark_head_locked();
  // The transfer has ended with `code`; wakes everyone waiting.
  void finish_locked(CURLcode code);
};

// One line of an answer's head as curl hands it over (a status line, a field, a folded
// continuation or the blank end), into the head `t` is building; takes `t.mu`. Lines after
// the final head (trailers) are ignored.
void take_header_line(Transfer& t, std::string_view line);

}  // namespace wendrill_core::http_detail

/*
 * Sends a request from a coroutine and reads its answer while curl runs the transfer on another
 * thread. Sending checks the fields, sets up a Transfer, hands it to the ClientCore and parks
 * until the head is there or the transfer is done; the answer then copies the head and takes the
 * body from the same Transfer. Both sides meet in that Transfer under its mutex.
 * ClientCore::abandon lets go of it, called by a guard until the head has come and by the
 * HttpResponse from then on.
 */
#include "http/client.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <curl/curl.h>

#include <mutex>
#include <optional>

#include "http/client_core.h"
#include "http/curl_request.h"
#include "http/header_check.h"
#include "http/transfer.h"
#include "net/ip_address.h"
#include "runtime/wait_list.h"

namespace wendrill_core {

ClientOptions& with_engine_user_agent(ClientOptions& options) {
  options.user_agent = kEngineUserAgent;
  return options;
}

// Everything but the user agent keeps its default: no limit on the whole request, the system's
// source address, and own_api unset, so unchecked until the caller fills it in.
ClientOptions engine_client_options() {
  ClientOptions o;
  with_engine_user_agent(o);
  return o;
}

namespace http_detail {
namespace {

// Times out the parked reader once its read's deadline has passed; reader's executor only.
// The wait holds the transfer weakly: a transfer whose answer is dropped before its end
// goes at once (its curl handle, headers and queued body with it), and the timer with it.
void arm_stall_timer(const std::shared_ptr<Transfer>& transfer, const asio::any_io_executor& ex,
                     std::chrono::steady_clock::time_point until) {
  // Successive reads share one wait. Armed for second 30, a read due at second 31 returns here; at
  // 30 the handler finds read_until at 31 and arms again for that.
  if (transfer->stall_armed_for && *transfer->stall_armed_for <= until) return;  // fires first and moves on
  if (!transfer->stall_timer) transfer->stall_timer.emplace(ex);
  transfer->stall_armed_for = until;
  transfer->stall_timer->expires_at(until);  // cancels a later wait, which then does nothing
  transfer->stall_timer->async_wait([weak = std::weak_ptr<Transfer>(transfer), until](boost::system::error_code ec) {
    if (ec) return;
    const std::shared_ptr<Transfer> t = weak.lock();
    // A wait that had already expired when the timer was moved still arrives without an error; its
    // `until` no longer matches.
    if (!t || t->stall_armed_for != until) return;
    t->stall_armed_for.reset();
    std::optional<std::chrono::steady_clock::time_point> later;
    {
      std::lock_guard lk(t->mu);
      if (!t->read_until) return;
      if (*t->read_until > std::chrono::steady_clock::now()) {
        later = t->read_until;
      } else if (!t->waiters.empty()) {
        // With no waiter the reader is busy elsewhere and nothing times out; its next parked read
        // with a deadline arms the timer anew.
        runtime_detail::complete(t->waiters.pop_front(), asio::error::timed_out);
      }
    }
    if (later) arm_stall_timer(t, t->stall_timer->get_executor(), *later);
  });
}

}  // namespace
}  // namespace http_detail

using http_detail::ClientCore;
using http_detail::Transfer;

CoreResult<HttpClient> HttpClient::build(ClientOptions options) {
  // Runs once per process, even with concurrent builds, and the result is kept: after a failure
  // every later build fails too.
  static const bool global_ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  if (!global_ok) return fail(CoreError::http("could not initialise the HTTP library"));
  auto core = std::make_shared<ClientCore>();
  if (options.local_address) {
    if (!IpAddress::parse(*options.local_address))
      return fail(CoreError::http("invalid local address \"" + *options.local_address + "\""));
    core->interface_spec = "host!" + *options.local_address;
    core->bind_device = http_detail::device_owning(*options.local_address);
  }
  // The move comes after the last use of options.local_address and before start(), since the
  // transfer threads read core->options without a lock.
  core->options = std::move(options);
  if (!core->start()) return fail(CoreError::http("could not create the HTTP client"));
  return HttpClient(std::move(core));
}

const ClientOptions& HttpClient::options() const { return core_->options; }

std::size_t HttpClient::transfer_threads() const { return core_->thread_count(); }

asio::awaitable<CoreResult<HttpResponse>> HttpClient::send(HttpRequest request) const {
  auto sent = co_await send_until(std::move(request), std::nullopt);
  co_return std::move(*sent);
}

asio::awaitable<std::optional<CoreResult<HttpResponse>>> HttpClient::send_within(
    HttpRequest request, std::chrono::steady_clock::duration head_within) const {
  co_return co_await send_until(std::move(request), std::chrono::steady_clock::now() + head_within);
}

asio::awaitable<std::optional<CoreResult<HttpResponse>>> HttpClient::send_until(
    HttpRequest request, std::optional<std::chrono::steady_clock::time_point> until) const {
  using Sent = std::optional<CoreResult<HttpResponse>>;
  // The coroutine's own reference keeps the transfer threads alive while it is suspended, even if
  // the HttpClient goes meanwhile.
  auto core = core_;
  for (const auto& [name, value] : request.headers) {
    auto checked = check_header(name, value);
    if (!checked) co_return Sent(fail(std::move(checked).error()));
  }
  if (request.range) {
    auto checked = check_header("Range", *request.range);
    if (!checked) co_return Sent(fail(std::move(checked).error()));
  }
  auto t = std::make_shared<Transfer>();
  t->easy = curl_easy_init();
  if (!t->easy) co_return Sent(fail(CoreError::http("could not create the request")));
  auto configured = http_detail::configure(*core, *t, request);
  if (!configured) co_return Sent(fail(std::move(configured).error()));

  // Ends the transfer when this wait is abandoned (task aborted).
  struct Guard {
    ClientCore* core;
    std::shared_ptr<Transfer> t;
    bool armed = true;
    ~Guard() {
      if (armed) core->abandon(t);
    }
  } guard{core.get(), t};

  // The guard already exists here, so an exception or a destroyed coroutine frame after the
  // hand-over still abandons the transfer.
  core->add(t);
  auto ready = [&] { return t->head_ready || t->done; };
  // The guard ends a transfer whose head did not come in time.
  if (!co_await runtime_detail::park(t, t->mu, t->waiters, ready, until)) co_return std::nullopt;
  std::unique_lock lk(t->mu);
  if (!t->head_ready) {
    auto err = CoreError::http(t->error.empty() ? "request failed" : t->error);
    lk.unlock();
    co_return Sent(fail(std::move(err)));
  }
  // HttpResponse's constructor locks the same mutex, so holding it any further would deadlock.
  lk.unlock();
  guard.armed = false;
  co_return Sent(HttpResponse(core, t));
}

HttpResponse::HttpResponse(std::shared_ptr<ClientCore> core, std::shared_ptr<Transfer> t)
    : core_(std::move(core)), t_(std::move(t)) {
  std::lock_guard lk(t_->mu);
  status_ = t_->status;
  reason_ = t_->reason;
  url_ = t_->url;
  headers_ = t_->headers;
}

HttpResponse::HttpResponse(HttpResponse&&) noexcept = default;

HttpResponse& HttpResponse::operator=(HttpResponse&& o) noexcept {
  if (this != &o) {
    // Without this the transfer held so far would lose its reader but run on in its thread.
    close();
    core_ = std::move(o.core_);
    t_ = std::move(o.t_);
    status_ = o.status_;
    reason_ = std::move(o.reason_);
    url_ = std::move(o.url_);
    headers_ = std::move(o.headers_);
  }
  return *this;
}

HttpResponse::~HttpResponse() { close(); }

void HttpResponse::close() {
  if (t_ && core_) core_->abandon(t_);
}

asio::awaitable<BodyRead> HttpResponse::read(std::optional<std::chrono::steady_clock::duration> deadline) {
  auto t = t_;
  auto core = core_;
  std::optional<std::chrono::steady_clock::time_point> until;
  if (deadline) until = std::chrono::steady_clock::now() + *deadline;
  for (;;) {
    BodyRead r;
    bool have = false, resume = false;
    {
      std::lock_guard lk(t->mu);
      // Set on every pass, also to none, so a timer still armed for an earlier read cannot end
      // this one by that read's deadline.
      t->read_until = until;
      if (t->abandoned) {
        r.kind = BodyRead::Kind::Error;
        r.error = CoreError::http("the transfer was closed");
        have = true;
      } else if (!t->body.empty()) {
        // Queued bytes go out before `done` is looked at, so what arrived ahead of an error or the
        // end still reaches the reader.
        r.kind = BodyRead::Kind::Data;
        r.data = t->body.take();
        // From a full queue of 1 MiB, taking one 512 KiB block leaves exactly half, which is
        // enough to resume. resume_asked keeps the following reads from asking again.
        if (http_detail::resume_after_read(t->body.bytes(), t->paused, t->resume_asked)) {
          t->resume_asked = true;
          resume = true;
        }
        have = true;
      } else if (t->done) {
        if (t->result == CURLE_OK) {
          r.kind = BodyRead::Kind::End;
        } else {
          r.kind = BodyRead::Kind::Error;
          r.error = CoreError::http(t->error);
        }
        have = true;
      }
    }
    if (resume) core->resume(t);
    // After Data the timer stays armed, which spares a cancel and a new wait for each block.
    if (have && !r.is_data() && t->stall_armed_for) {
      t->stall_armed_for.reset();
      t->stall_timer->cancel();  // nothing more to time: let go of the transfer now
    }
    if (have) co_return r;
    auto ready = [&] { return !t->body.empty() || t->done || t->abandoned; };
    if (until) http_detail::arm_stall_timer(t, co_await asio::this_coro::executor, *until);
    // park gets no time limit of its own: the stall timer completes the waiter instead. The
    // transfer is not ended by a timeout, so the caller may read again.
    auto woke = co_await runtime_detail::park(t, t->mu, t->waiters, ready);
    if (!woke) {
      BodyRead timed;
      timed.kind = BodyRead::Kind::TimedOut;
      co_return timed;
    }
  }
}

std::uint64_t HttpResponse::data_wakeups() const {
  if (!t_) return 0;
  std::lock_guard lk(t_->mu);
  return t_->data_wakeups;
}

void HttpResponse::recycle(std::string&& block) {
  if (!t_) return;
  std::lock_guard lk(t_->mu);
  // Abandoning has emptied the queue for good; a block kept after that would only hold memory.
  if (!t_->abandoned) t_->body.recycle(std::move(block));
}

}  // namespace wendrill_core

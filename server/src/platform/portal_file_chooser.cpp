/*
 * Opens the desktop portal's folder dialog over D-Bus and waits for the user's answer. Each choice
 * uses its own connection, served on the calling thread: the request is sent, then a loop
 * processes messages until a handler fills in the shared Waiting record. The user's choice comes
 * as a signal and not in the call's reply, so the signal is matched before the request goes out.
 * Failures become Unavailable with a reason, while a dismissed dialog or a stop becomes Cancelled.
 */
#include "platform/portal_file_chooser.h"

#include <curl/curl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <random>

#include "base/ascii.h"
#include "json/utf8.h"

namespace wendrill {
namespace {

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kChooserInterface = "org.freedesktop.portal.FileChooser";
constexpr const char* kRequestInterface = "org.freedesktop.portal.Request";
// Folders can be chosen from version 3 of the interface on.
constexpr std::uint32_t kDirectoryVersion = 3;
// The call itself returns at once; the wait for the user is not limited.
constexpr std::uint64_t kCallTimeoutUsec = 10'000'000;

struct BusUnref {
  void operator()(sd_bus* b) const { sd_bus_flush_close_unref(b); }
};
struct MessageUnref {
  void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
struct SlotUnref {
  void operator()(sd_bus_slot* s) const { sd_bus_slot_unref(s); }
};
using BusPtr = std::unique_ptr<sd_bus, BusUnref>;
using MessagePtr = std::unique_ptr<sd_bus_message, MessageUnref>;
using SlotPtr = std::unique_ptr<sd_bus_slot, SlotUnref>;

PortalAnswer unavailable(std::string why) { return {PortalAnswer::Outcome::Unavailable, {}, std::move(why)}; }

std::string error_text(const sd_bus_error* error, int r) {
  if (error != nullptr && error->message != nullptr) return error->message;
  if (error != nullptr && error->name != nullptr) return error->name;
  return std::strerror(-r);
}

int open_bus(const std::optional<std::string>& address, sd_bus** out) {
  if (!address) return sd_bus_open_user_with_description(out, "wendrill-folder-picker");
  sd_bus* bus = nullptr;
  int r = sd_bus_new(&bus);
  if (r < 0) return r;
  // Owns the bus from here, so a failure in the steps below releases it; only a started bus is
  // handed to the caller.
  BusPtr owned(bus);
  r = sd_bus_set_address(bus, address->c_str());
  // Makes this a client of a message bus and not a direct peer, so that the bus assigns it a
  // unique name; the request path is later built from that name.
  if (r >= 0) r = sd_bus_set_bus_client(bus, 1);
  if (r >= 0) r = sd_bus_start(bus);
  if (r < 0) return r;
  *out = owned.release();
  return 0;
}

std::string random_token() {
  std::random_device rd;
  return "wendrill" + std::to_string(rd()) + std::to_string(rd());
}

// What the signal handlers learn, read by the waiting loop.
struct Waiting {
  std::string request_path;
  std::string returned_path;  // the path the call answered with, when it differs
  bool answered = false;
  bool portal_gone = false;
  PortalAnswer answer;
};

PortalAnswer read_response(sd_bus_message* m) {
  std::uint32_t response = 2;
  if (sd_bus_message_read(m, "u", &response) < 0) return unavailable("unreadable portal answer");
  // 0 means the user confirmed. Every other code becomes Cancelled and not Unavailable, so that no
  // second picker opens after a dismissed dialog.
  if (response != 0) return {PortalAnswer::Outcome::Cancelled, {}, {}};
  std::optional<std::string> first_uri;
  if (sd_bus_message_enter_container(m, 'a', "{sv}") < 0) return unavailable("unreadable portal answer");
  while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
    const char* key = nullptr;
    if (sd_bus_message_read(m, "s", &key) < 0) return unavailable("unreadable portal answer");
    if (std::string_view(key) == "uris" && sd_bus_message_enter_container(m, 'v', "as") > 0) {
      char** uris = nullptr;
      if (sd_bus_message_read_strv(m, &uris) >= 0 && uris != nullptr) {
        if (uris[0] != nullptr && !first_uri) first_uri = uris[0];
        // sd_bus_message_read_strv hands over both the array and its strings, so each string is
        // freed and then the array.
        for (char** u = uris; *u != nullptr; ++u) std::free(*u);
        std::free(uris);
      }
      sd_bus_message_exit_container(m);
    } else {
      sd_bus_message_skip(m, "v");
    }
    sd_bus_message_exit_container(m);
  }
  // Success without a URI names no folder and is treated like a dismissed dialog.
  if (!first_uri) return {PortalAnswer::Outcome::Cancelled, {}, {}};
  auto path = path_from_file_uri(*first_uri);
  if (!path) return unavailable("the portal answered a link that is not a local folder");
  return {PortalAnswer::Outcome::Chosen, std::move(*path), {}};
}

int on_response(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* w = static_cast<Waiting*>(userdata);
  const char* path = sd_bus_message_get_path(m);
  // Signals for other requests are ignored. Both paths count, because the portal may signal at the
  // path it answered with; an empty returned_path matches nothing.
  if (path == nullptr || (w->request_path != path && w->returned_path != path)) return 0;
  w->answer = read_response(m);
  w->answered = true;
  return 0;
}

int on_portal_owner(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* w = static_cast<Waiting*>(userdata);
  const char* name = nullptr;
  const char* old_owner = nullptr;
  const char* new_owner = nullptr;
  if (sd_bus_message_read(m, "sss", &name, &old_owner, &new_owner) < 0) return 0;
  // The signal carries the name, its old owner and its new owner. An empty new owner means the
  // portal has left the bus, so its answer would never come.
  if (std::string_view(name) == kPortalName && (new_owner == nullptr || *new_owner == '\0')) w->portal_gone = true;
  return 0;
}

// Adds a response listener for one path. The slot keeps the match alive and dropping it removes
// the match; w is passed as userdata and must outlive the slot.
int match_response(sd_bus* bus, const std::string& path, Waiting& w, SlotPtr& slot) {
  sd_bus_slot* raw = nullptr;
  const int r =
      sd_bus_match_signal(bus, &raw, kPortalName, path.c_str(), kRequestInterface, "Response", on_response, &w);
  if (r >= 0) slot.reset(raw);
  return r;
}

// Reads the clock that sd_bus_get_timeout uses for its absolute deadlines, so the two can be
// subtracted.
std::uint64_t monotonic_usec() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000u;
}

// Serves the connection until the answer is in, the portal left, or a stop; the
// error text when the connection broke.
std::optional<std::string> wait_for_answer(sd_bus* bus, Waiting& w, const std::stop_token& stop) {
  // Lets a stop request from another thread end the poll below, which may otherwise wait without
  // limit for bus traffic.
  const int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return std::string(std::strerror(errno));
  std::stop_callback on_stop(stop, [wake] {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = write(wake, &one, sizeof one);
  });
  std::optional<std::string> broke;
  while (!w.answered && !w.portal_gone && !stop.stop_requested()) {
    int r = sd_bus_process(bus, nullptr);
    if (r < 0) {
      broke = error_text(nullptr, r);
      break;
    }
    // A positive result means something was processed and more may be queued. Polling starts only
    // when nothing is left, since messages already read into the queue would not make the socket
    // readable.
    if (r > 0) continue;
    r = sd_bus_get_events(bus);
    if (r < 0) {
      broke = error_text(nullptr, r);
      break;
    }
    pollfd fds[2] = {{sd_bus_get_fd(bus), static_cast<short>(r), 0}, {wake, POLLIN, 0}};
    int timeout_ms = -1;
    std::uint64_t until = UINT64_MAX;
    if (sd_bus_get_timeout(bus, &until) >= 0 && until != UINT64_MAX) {
      const std::uint64_t now = monotonic_usec();
      // Rounded up to whole milliseconds, so poll does not wake just before the deadline and spin:
      // 1500 microseconds left give (1500 + 999) / 1000 = 2. A deadline already past gives 0.
      const std::uint64_t left = until > now ? (until - now + 999) / 1000 : 0;
      timeout_ms = left > INT_MAX ? INT_MAX : static_cast<int>(left);
    }
    if (poll(fds, 2, timeout_ms) < 0 && errno != EINTR) {
      broke = std::string(std::strerror(errno));
      break;
    }
  }
  close(wake);
  return broke;
}

// The dialog of a request we no longer wait for is closed; the portal may already have.
void close_request(sd_bus* bus, const std::string& path) {
  sd_bus_message* raw = nullptr;
  if (sd_bus_message_new_method_call(bus, &raw, kPortalName, path.c_str(), kRequestInterface, "Close") < 0) return;
  // The call goes out without a reply being awaited, as its result changes nothing here; the flush
  // sends it before the connection is closed.
  MessagePtr call(raw);
  (void)sd_bus_message_set_expect_reply(call.get(), 0);
  (void)sd_bus_send(bus, call.get(), nullptr);
  (void)sd_bus_flush(bus);
}

// Why no folder can be chosen here: no portal answers, or its chooser is too old; none
// when it can.
std::optional<PortalAnswer> folder_chooser_missing(sd_bus* bus) {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  std::uint32_t version = 0;
  // This one read answers two questions: an error means no usable portal, and the number tells
  // whether its chooser can handle folders.
  const int r =
      sd_bus_get_property_trivial(bus, kPortalName, kPortalPath, kChooserInterface, "version", &error, 'u', &version);
  if (r < 0) {
    PortalAnswer a = unavailable("no desktop portal: " + error_text(&error, r));
    sd_bus_error_free(&error);
    return a;
  }
  if (version < kDirectoryVersion) return unavailable("the desktop portal cannot choose folders");
  return std::nullopt;
}

// Listens for the answer at the request's path, and for the portal leaving the bus.
int listen_for_answer(sd_bus* bus, Waiting& w, SlotPtr& response_slot, SlotPtr& owner_slot) {
  int r = match_response(bus, w.request_path, w, response_slot);
  if (r < 0) return r;
  sd_bus_slot* raw_slot = nullptr;
  // Without this match, a portal that crashed with the dialog open would leave the wait running
  // until a stop or a broken connection.
  r = sd_bus_add_match(bus, &raw_slot,
                       "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
                       "interface='org.freedesktop.DBus',member='NameOwnerChanged',"
                       "arg0='org.freedesktop.portal.Desktop'",
                       on_portal_owner, &w);
  if (r >= 0) owner_slot.reset(raw_slot);
  return r;
}

// Asks the portal to open its folder dialog; why that failed, or none once it is open.
std::optional<PortalAnswer> ask_for_folder(sd_bus* bus, const std::string& token, Waiting& w, SlotPtr& returned_slot) {
  sd_bus_message* raw_call = nullptr;
  int r = sd_bus_message_new_method_call(bus, &raw_call, kPortalName, kPortalPath, kChooserInterface, "OpenFile");
  if (r < 0) return unavailable(error_text(nullptr, r));
  MessagePtr call(raw_call);
  // No parent window and no title; the folder is chosen in a dialog of the desktop's own.
  r = sd_bus_message_append(call.get(), "ss", "", "");
  if (r >= 0) {
    // 3 is the number of dictionary entries that follow, each a key, a type and a value.
    // handle_token lets the portal build the same request path that is already being listened on.
    r = sd_bus_message_append(call.get(), "a{sv}", 3, "handle_token", "s", token.c_str(), "directory", "b", 1,
                              "multiple", "b", 0);
  }
  if (r < 0) return unavailable(error_text(nullptr, r));
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* raw_reply = nullptr;
  // Waits for the request handle only. Signals that arrive meanwhile are queued by sd-bus and
  // handled later, in wait_for_answer.
  r = sd_bus_call(bus, call.get(), kCallTimeoutUsec, &error, &raw_reply);
  if (r < 0) {
    PortalAnswer a = unavailable("the desktop portal refused: " + error_text(&error, r));
    sd_bus_error_free(&error);
    return a;
  }
  MessagePtr reply(raw_reply);
  const char* handle = nullptr;
  if (sd_bus_message_read(reply.get(), "o", &handle) < 0 || handle == nullptr) {
    return unavailable("unreadable portal answer");
  }
  // Older portals choose the path themselves.
  if (w.request_path != handle) {
    w.returned_path = handle;
    if (match_response(bus, w.returned_path, w, returned_slot) < 0) return unavailable("cannot follow request");
  }
  return std::nullopt;
}

}  // namespace

// For ":1.42" and "wendrill7" the result is
// "/org/freedesktop/portal/desktop/request/1_42/wendrill7"; object paths allow no dots or colons.
std::string portal_request_path(std::string_view unique_name, std::string_view token) {
  std::string sender(unique_name.starts_with(':') ? unique_name.substr(1) : unique_name);
  for (char& c : sender) {
    if (c == '.') c = '_';
  }
  return std::string(kPortalPath) + "/request/" + sender + "/" + std::string(token);
}

std::optional<std::string> path_from_file_uri(std::string_view uri) {
  constexpr std::string_view kScheme = "file://";
  if (!wendrill_core::starts_with_ascii_nocase(uri, kScheme)) return std::nullopt;
  std::string_view rest = uri.substr(kScheme.size());
  // "file:///p" and "file://localhost/p" name local files; any other host does not.
  if (rest.starts_with("localhost/")) rest.remove_prefix(9);
  if (!rest.starts_with('/')) return std::nullopt;
  // Cut before decoding, so that an escaped %3F or %23 stays part of the folder name.
  if (const auto cut = rest.find_first_of("?#"); cut != std::string_view::npos) rest = rest.substr(0, cut);
  int length = 0;
  // rest holds at least "/" here, which matters because curl takes a length of 0 as a request to
  // measure the text itself.
  char* decoded = curl_easy_unescape(nullptr, rest.data(), static_cast<int>(rest.size()), &length);
  if (decoded == nullptr) return std::nullopt;
  std::string path(decoded, static_cast<std::size_t>(length));
  curl_free(decoded);
  // A folder name never holds a NUL; one would cut the path short anywhere it is used.
  if (path.find('\0') != std::string::npos) return std::nullopt;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return wendrill_core::json::make_valid_utf8(path);
}

PortalAnswer choose_folder_with_portal(const std::optional<std::string>& bus_address, std::stop_token stop) {
  sd_bus* raw_bus = nullptr;
  int r = open_bus(bus_address, &raw_bus);
  if (r < 0) return unavailable("no session bus: " + error_text(nullptr, r));
  BusPtr bus(raw_bus);
  sd_bus_set_method_call_timeout(bus.get(), kCallTimeoutUsec);
  if (auto missing = folder_chooser_missing(bus.get())) return std::move(*missing);

  const char* unique = nullptr;
  r = sd_bus_get_unique_name(bus.get(), &unique);
  if (r < 0) return unavailable(error_text(nullptr, r));
  const std::string token = random_token();
  // Declared before the slots, whose handlers write to it, so that the slots are destroyed first.
  Waiting w;
  w.request_path = portal_request_path(unique, token);
  // Listen before asking, so an answer that comes at once is not missed.
  SlotPtr response_slot, returned_slot, owner_slot;
  r = listen_for_answer(bus.get(), w, response_slot, owner_slot);
  if (r < 0) return unavailable(error_text(nullptr, r));
  if (auto refused = ask_for_folder(bus.get(), token, w, returned_slot)) return std::move(*refused);

  if (auto broke = wait_for_answer(bus.get(), w, stop)) return unavailable("session bus lost: " + *broke);
  // The answer is looked at first, so one that came in together with a stop or the portal leaving
  // still counts.
  if (w.answered) return w.answer;
  if (w.portal_gone) return unavailable("the desktop portal went away");
  // Reached only after a stop. The path the portal answered with is used when it differs, as the
  // open dialog belongs to that request.
  close_request(bus.get(), w.returned_path.empty() ? w.request_path : w.returned_path);
  return {PortalAnswer::Outcome::Cancelled, {}, {}};
}

}  // namespace wendrill

/*
 * Publishes a tray icon and its menu as two D-Bus objects and keeps them registered with the
 * desktop's watcher. run_tray builds the pixmaps, create_icon connects, exports both objects and
 * registers, and serve then dispatches bus traffic on the same thread until it is stopped or the
 * connection breaks. Clicks and menu choices go to on_tray_event, while news about the watcher and
 * its hosts sets the tray state in the window signals. One TrayItem is the userdata of both
 * objects and of the signal callbacks, so it has to outlive the bus.
 */
#include "tray/tray.h"

#include <fcntl.h>
#include <poll.h>
#include <spdlog/spdlog.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "icon/app_icon.h"
#include "tray/tray_events.h"

namespace wendrill {
namespace {

constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kWatcherInterface = "org.kde.StatusNotifierWatcher";
// Each size becomes one entry of IconPixmap, and build_pixmaps fails as a whole if one of them
// cannot be loaded.
constexpr std::uint32_t kIconSizes[] = {16, 24, 32, 48, 64};
// Five seconds in microseconds. It bounds the blocking calls made at start, so a watcher that does
// not answer cannot hold the tray thread for longer per call.
constexpr std::uint64_t kCallTimeoutUsec = 5'000'000;
constexpr std::uint32_t kMenuRevision = 1;

// The clone has the default logger's sinks but is not put into spdlog's registry, so the lookup
// runs on each call and picks up a logger registered under this name later.
std::shared_ptr<spdlog::logger> tray_logger() {
  if (auto logger = spdlog::get("wendrill::tray")) return logger;
  return spdlog::default_logger()->clone("wendrill::tray");
}

// Prefers the message sent by the peer and falls back to the errno text. The code may have either
// sign: -5 and 5 both give the text for EIO.
std::string bus_error_text(const sd_bus_error* error, int r) {
  if (error != nullptr && sd_bus_error_is_set(error) && error->message != nullptr) return error->message;
  return std::strerror(r < 0 ? -r : r);
}

// A square image: size serves as both width and height, and argb holds size * size * 4 bytes.
struct Pixmap {
  std::int32_t size;
  std::vector<std::uint8_t> argb;  // ARGB32 in network byte order
};

// The state that the D-Bus callbacks get back through their void* userdata. It is filled before
// the bus is created, and signals must not be null by then because the callbacks dereference it
// unchecked.
struct TrayItem {
  MainWindowSignals* signals = nullptr;
  std::vector<Pixmap> pixmaps;
  std::string service;
};

// Flushing before the close sends replies that are still queued, which a plain unref would not
// wait for.
struct BusCloser {
  void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
using TrayBusPtr = std::unique_ptr<sd_bus, BusCloser>;

struct TrayMessageUnref {
  void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
using TrayMessagePtr = std::unique_ptr<sd_bus_message, TrayMessageUnref>;

// --- the icon image ---

std::optional<std::vector<Pixmap>> build_pixmaps(std::string& error) {
  std::vector<Pixmap> pixmaps;
  for (std::uint32_t size : kIconSizes) {
    const std::vector<std::uint8_t> rgba = load_app_icon(size);
    // Widening to size_t comes before the multiplication. For 16 the image must have 16 * 16 * 4 =
    // 1024 bytes; an exact match also guarantees that the loop below can read four bytes at each
    // step.
    if (rgba.size() != std::size_t{size} * size * 4) {
      error = "the icon has no pixels at " + std::to_string(size) + " pixels";
      return std::nullopt;
    }
    Pixmap pixmap{static_cast<std::int32_t>(size), std::vector<std::uint8_t>(rgba.size())};
    // Moves alpha from the end of each pixel to its front: the RGBA bytes 10, 20, 30, 255 become
    // 255, 10, 20, 30. Writing byte by byte gives network order whatever the byte order of the
    // machine.
    for (std::size_t i = 0; i < rgba.size(); i += 4) {
      pixmap.argb[i] = rgba[i + 3];
      pixmap.argb[i + 1] = rgba[i];
      pixmap.argb[i + 2] = rgba[i + 1];
      pixmap.argb[i + 3] = rgba[i + 2];
    }
    pixmaps.push_back(std::move(pixmap));
  }
  return pixmaps;
}

// Writes an array of (width, height, bytes). After the first failure r stays negative and the
// remaining steps are skipped, a pattern used by the other message builders here too; an empty
// vector still gives a valid empty array.
int append_pixmaps(sd_bus_message* reply, const std::vector<Pixmap>& pixmaps) {
  int r = sd_bus_message_open_container(reply, 'a', "(iiay)");
  for (const Pixmap& p : pixmaps) {
    if (r >= 0) r = sd_bus_message_open_container(reply, 'r', "iiay");
    if (r >= 0) r = sd_bus_message_append(reply, "ii", p.size, p.size);
    if (r >= 0) r = sd_bus_message_append_array(reply, 'y', p.argb.data(), p.argb.size());
    if (r >= 0) r = sd_bus_message_close_container(reply);
  }
  if (r >= 0) r = sd_bus_message_close_container(reply);
  return r;
}

// --- org.kde.StatusNotifierItem ---

int item_text(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply, void*, sd_bus_error*) {
  const std::string_view name = property;
  const char* value = "";
  if (name == "Category") {
    value = "ApplicationStatus";
  } else if (name == "Id") {
    value = "wendrill";
  } else if (name == "Title") {
    value = "Wendrill";
  } else if (name == "Status") {
    value = "Active";
  }
  return sd_bus_message_append(reply, "s", value);
}

int item_window_id(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
  return sd_bus_message_append(reply, "i", 0);
}

int item_icon(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply, void* userdata,
              sd_bus_error*) {
  // A named empty vector lets both arms of the conditional below be const lvalues, so the pixmaps
  // are passed by reference and not copied for each request.
  static const std::vector<Pixmap> none;
  const auto* item = static_cast<const TrayItem*>(userdata);
  return append_pixmaps(reply, std::string_view(property) == "IconPixmap" ? item->pixmaps : none);
}

// The structure is icon name, icon pixmaps, title and text, in that order. Only the title is
// filled in; the other fields are sent empty because the signature requires them to be present.
int item_tool_tip(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
  const std::string title(kTrayToolTip);
  int r = sd_bus_message_open_container(reply, 'r', "sa(iiay)ss");
  if (r >= 0) r = sd_bus_message_append(reply, "s", "");
  if (r >= 0) r = append_pixmaps(reply, {});
  if (r >= 0) r = sd_bus_message_append(reply, "ss", title.c_str(), "");
  if (r >= 0) r = sd_bus_message_close_container(reply);
  return r;
}

// Points the host at the object that carries kMenuVtable, so this must be the same path that
// create_icon registers.
int item_menu(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
  return sd_bus_message_append(reply, "o", kMenuPath);
}

int item_is_menu(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
  // A left click activates (shows the window); the host opens the menu on a right click.
  return sd_bus_message_append(reply, "b", 0);
}

// Activate, SecondaryActivate and ContextMenu are the host's left, middle and right clicks.
int item_click(sd_bus_message* m, void* userdata, sd_bus_error*) {
  std::int32_t x = 0, y = 0;
  int r = sd_bus_message_read(m, "ii", &x, &y);
  if (r < 0) return r;
  const std::string_view member = sd_bus_message_get_member(m);
  // D-Bus reports a finished click with no press or release, so the event is marked as released;
  // on_tray_event ignores a left click without that mark. The button starts as left, which covers
  // Activate.
  TrayIconEvent event{TrayIconEvent::Kind::click, MouseButton::left, true, x, y};
  if (member == "SecondaryActivate") event.button = MouseButton::middle;
  if (member == "ContextMenu") event.button = MouseButton::right;
  on_tray_event(event, *static_cast<TrayItem*>(userdata)->signals);
  return sd_bus_reply_method_return(m, "");
}

// Scrolling has no effect, but the caller still gets a reply and does not run into its timeout.
int item_scroll(sd_bus_message* m, void*, sd_bus_error*) { return sd_bus_reply_method_return(m, ""); }

// The signatures here must match what the getters append and the handlers read. The offset 0 means
// the callbacks receive the TrayItem pointer unchanged, and the CONST flag promises that a value
// stays the same while the object exists, so hosts may cache it.
const sd_bus_vtable kItemVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Category", "s", item_text, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Id", "s", item_text, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Title", "s", item_text, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Status", "s", item_text, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("WindowId", "i", item_window_id, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("IconName", "s", item_text, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("IconPixmap", "a(iiay)", item_icon, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("OverlayIconName", "s", item_text, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("OverlayIconPixmap", "a(iiay)", item_icon, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("AttentionIconName", "s", item_text, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("AttentionIconPixmap", "a(iiay)", item_icon, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("AttentionMovieName", "s", item_text, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("ToolTip", "(sa(iiay)ss)", item_tool_tip, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Menu", "o", item_menu, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("ItemIsMenu", "b", item_is_menu, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_METHOD("Activate", "ii", "", item_click, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("SecondaryActivate", "ii", "", item_click, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("ContextMenu", "ii", "", item_click, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Scroll", "is", "", item_scroll, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_SIGNAL("NewTitle", "", 0),
    SD_BUS_SIGNAL("NewIcon", "", 0),
    SD_BUS_SIGNAL("NewAttentionIcon", "", 0),
    SD_BUS_SIGNAL("NewOverlayIcon", "", 0),
    SD_BUS_SIGNAL("NewToolTip", "", 0),
    SD_BUS_SIGNAL("NewStatus", "s", 0),
    SD_BUS_VTABLE_END,
};

// --- com.canonical.dbusmenu ---

using PropValue = std::variant<std::string_view, bool>;
// One menu property before it is written to a message. The key is a view and may lack a
// terminating NUL, so append_props copies it before passing it to the C API.
struct Prop {
  std::string_view key;
  PropValue value;
};

// Id 0 is the root of the menu, which has no entry in kTrayMenu and so needs its own case.
// Handlers that take an id from the caller check it here before using it.
bool menu_has(std::int32_t id) {
  if (id == 0) return true;
  for (const TrayMenuItem& item : kTrayMenu) {
    if (item.id == id) return true;
  }
  return false;
}

// Gives the root only the hint that it has a submenu, a separator its type, and an ordinary item
// its label and state. An unknown id gives an empty list, the same as no properties, which is why
// callers test menu_has first.
std::vector<Prop> menu_props(std::int32_t id) {
  if (id == 0) return {{"children-display", std::string_view("submenu")}};
  for (const TrayMenuItem& item : kTrayMenu) {
    if (item.id != id) continue;
    if (item.separator) return {{"type", std::string_view("separator")}, {"visible", true}};
    return {{"label", item.label}, {"enabled", true}, {"visible", true}};
  }
  return {};
}

int append_prop_value(sd_bus_message* m, const PropValue& value) {
  if (const auto* text = std::get_if<std::string_view>(&value)) {
    const std::string copy(*text);
    return sd_bus_message_append(m, "v", "s", copy.c_str());
  }
  // In sd-bus a "b" argument is read from the varargs as an int, hence the conversion to 1 or 0.
  return sd_bus_message_append(m, "v", "b", std::get<bool>(value) ? 1 : 0);
}

// `names` empty means every property.
int append_props(sd_bus_message* m, std::int32_t id, const std::vector<std::string>& names) {
  int r = sd_bus_message_open_container(m, 'a', "{sv}");
  for (const Prop& prop : menu_props(id)) {
    if (r < 0) break;
    // With no names each property is wanted from the start. With names {"label"}, an ordinary item
    // writes its label and leaves out "enabled" and "visible"; names that the item lacks are
    // silently ignored.
    bool wanted = names.empty();
    for (const std::string& name : names) wanted = wanted || name == prop.key;
    if (!wanted) continue;
    const std::string key(prop.key);
    r = sd_bus_message_open_container(m, 'e', "sv");
    if (r >= 0) r = sd_bus_message_append(m, "s", key.c_str());
    if (r >= 0) r = append_prop_value(m, prop.value);
    if (r >= 0) r = sd_bus_message_close_container(m);
  }
  if (r >= 0) r = sd_bus_message_close_container(m);
  return r;
}

// One node (id, properties, children); depth -1 is unlimited, 0 leaves the children out.
int append_layout(sd_bus_message* m, std::int32_t id, std::int32_t depth, const std::vector<std::string>& names) {
  int r = sd_bus_message_open_container(m, 'r', "ia{sv}av");
  if (r >= 0) r = sd_bus_message_append(m, "i", id);
  if (r >= 0) r = append_props(m, id, names);
  // The children array is opened and closed even when it stays empty, because the node's signature
  // demands it.
  if (r >= 0) r = sd_bus_message_open_container(m, 'a', "v");
  // Only the root has children, so the recursion goes one level down at most. With depth 1 the
  // items are written with depth 0; with -1 the value is passed on unchanged, so it cannot count
  // down to some other negative number.
  if (id == 0 && depth != 0) {
    for (const TrayMenuItem& item : kTrayMenu) {
      // Children have the type "av", so each node is wrapped in a variant of its own.
      if (r >= 0) r = sd_bus_message_open_container(m, 'v', "(ia{sv}av)");
      if (r >= 0) r = append_layout(m, item.id, depth < 0 ? depth : depth - 1, names);
      if (r >= 0) r = sd_bus_message_close_container(m);
    }
  }
  if (r >= 0) r = sd_bus_message_close_container(m);
  if (r >= 0) r = sd_bus_message_close_container(m);
  return r;
}

// sd-bus hands over a newly allocated list that the caller must free, both the strings and the
// array. For an empty list the pointer may be null, which the loop and free both accept.
int read_names(sd_bus_message* m, std::vector<std::string>& names) {
  char** strv = nullptr;
  const int r = sd_bus_message_read_strv(m, &strv);
  if (r < 0) return r;
  for (char** s = strv; s != nullptr && *s != nullptr; ++s) {
    names.emplace_back(*s);
    std::free(*s);
  }
  std::free(strv);
  return r;
}

// sd_bus_error_setf returns a negative errno, so a handler can return this result directly and
// sd-bus sends the filled error to the caller.
int unknown_item(sd_bus_error* error, std::int32_t id) {
  return sd_bus_error_setf(error, SD_BUS_ERROR_INVALID_ARGS, "no menu item with id %d", id);
}

// Replies with the revision and then the node for the requested parent. The reply is built by hand
// because its nested part comes from append_layout; if a step fails, the negative result makes
// sd-bus answer with an error instead.
int menu_get_layout(sd_bus_message* m, void*, sd_bus_error* error) {
  std::int32_t parent = 0, depth = 0;
  std::vector<std::string> names;
  int r = sd_bus_message_read(m, "ii", &parent, &depth);
  if (r >= 0) r = read_names(m, names);
  if (r < 0) return r;
  if (!menu_has(parent)) return unknown_item(error, parent);
  sd_bus_message* raw = nullptr;
  r = sd_bus_message_new_method_return(m, &raw);
  if (r < 0) return r;
  TrayMessagePtr reply(raw);
  r = sd_bus_message_append(reply.get(), "u", kMenuRevision);
  if (r >= 0) r = append_layout(reply.get(), parent, depth, names);
  // With a null bus, sd-bus sends the message on the bus it was created for.
  if (r >= 0) r = sd_bus_send(nullptr, reply.get(), nullptr);
  return r;
}

int menu_get_group_properties(sd_bus_message* m, void*, sd_bus_error*) {
  const void* ids_raw = nullptr;
  std::size_t ids_size = 0;
  std::vector<std::string> names;
  // The arguments have to be read in signature order, ids before names. The pointer refers to
  // memory inside the message and the size is in bytes: 12 bytes are 3 ids.
  int r = sd_bus_message_read_array(m, 'i', &ids_raw, &ids_size);
  if (r < 0) return r;
  std::vector<std::int32_t> ids(ids_size / sizeof(std::int32_t));
  // An empty array may come with a null pointer, which memcpy must not be given.
  if (!ids.empty()) std::memcpy(ids.data(), ids_raw, ids.size() * sizeof(std::int32_t));
  r = read_names(m, names);
  if (r < 0) return r;
  // An empty request means the whole menu, so the root and each item are listed.
  if (ids.empty()) {
    ids.push_back(0);
    for (const TrayMenuItem& item : kTrayMenu) ids.push_back(item.id);
  }
  sd_bus_message* raw = nullptr;
  r = sd_bus_message_new_method_return(m, &raw);
  if (r < 0) return r;
  TrayMessagePtr reply(raw);
  r = sd_bus_message_open_container(reply.get(), 'a', "(ia{sv})");
  for (std::int32_t id : ids) {
    if (r < 0) break;
    // Unknown ids are left out of the reply, so one stale id does not cost the caller the
    // properties of the others.
    if (!menu_has(id)) continue;
    r = sd_bus_message_open_container(reply.get(), 'r', "ia{sv}");
    if (r >= 0) r = sd_bus_message_append(reply.get(), "i", id);
    if (r >= 0) r = append_props(reply.get(), id, names);
    if (r >= 0) r = sd_bus_message_close_container(reply.get());
  }
  if (r >= 0) r = sd_bus_message_close_container(reply.get());
  if (r >= 0) r = sd_bus_send(nullptr, reply.get(), nullptr);
  return r;
}

// Answers with the bare variant of one property. An unknown id and a known id without that
// property get separate error messages; asking a separator for "label" ends in the second.
int menu_get_property(sd_bus_message* m, void*, sd_bus_error* error) {
  std::int32_t id = 0;
  const char* name = nullptr;
  int r = sd_bus_message_read(m, "is", &id, &name);
  if (r < 0) return r;
  if (!menu_has(id)) return unknown_item(error, id);
  for (const Prop& prop : menu_props(id)) {
    if (prop.key != name) continue;
    sd_bus_message* raw = nullptr;
    r = sd_bus_message_new_method_return(m, &raw);
    if (r < 0) return r;
    TrayMessagePtr reply(raw);
    r = append_prop_value(reply.get(), prop.value);
    if (r >= 0) r = sd_bus_send(nullptr, reply.get(), nullptr);
    return r;
  }
  return sd_bus_error_setf(error, SD_BUS_ERROR_INVALID_ARGS, "menu item %d has no property %s", id, name);
}

// Hosts also report events such as "hovered" or "opened"; these are dropped here, though the
// callers still acknowledge them.
void menu_event(std::int32_t id, std::string_view event_id, TrayItem& item) {
  if (event_id == "clicked") on_tray_event(TrayMenuEvent{id}, *item.signals);
}

int menu_on_event(sd_bus_message* m, void* userdata, sd_bus_error* error) {
  std::int32_t id = 0;
  const char* event_id = nullptr;
  // Only the id and the event name are read. The event data and timestamp that follow in the
  // signature are not needed.
  const int r = sd_bus_message_read(m, "is", &id, &event_id);
  if (r < 0) return r;
  if (!menu_has(id)) return unknown_item(error, id);
  menu_event(id, event_id, *static_cast<TrayItem*>(userdata));
  return sd_bus_reply_method_return(m, "");
}

// Handles a batch of events in order. An unknown id does not stop the batch: it is collected and
// returned, so if there is no item 99, a batch with a valid id and 99 acts on the first and
// replies with [99].
int menu_on_event_group(sd_bus_message* m, void* userdata, sd_bus_error*) {
  std::vector<std::int32_t> id_errors;
  int r = sd_bus_message_enter_container(m, 'a', "(isvu)");
  while (r >= 0) {
    r = sd_bus_message_enter_container(m, 'r', "isvu");
    // Zero means the array has no more entries and leaves r non-negative; a negative value is a
    // real error, and the check after the loop tells the two apart.
    if (r <= 0) break;
    std::int32_t id = 0;
    const char* event_id = nullptr;
    r = sd_bus_message_read(m, "is", &id, &event_id);
    if (r >= 0) {
      if (menu_has(id)) {
        menu_event(id, event_id, *static_cast<TrayItem*>(userdata));
      } else {
        id_errors.push_back(id);
      }
      // The unread data and timestamp must be skipped, since sd-bus refuses to leave a structure
      // that has not been read to its end.
      r = sd_bus_message_skip(m, "vu");
    }
    if (r >= 0) r = sd_bus_message_exit_container(m);
  }
  if (r < 0) return r;
  r = sd_bus_message_exit_container(m);
  if (r < 0) return r;
  sd_bus_message* raw = nullptr;
  r = sd_bus_message_new_method_return(m, &raw);
  if (r < 0) return r;
  TrayMessagePtr reply(raw);
  r = sd_bus_message_append_array(reply.get(), 'i', id_errors.data(), id_errors.size() * sizeof(std::int32_t));
  if (r >= 0) r = sd_bus_send(nullptr, reply.get(), nullptr);
  return r;
}

// False tells the host that the layout it already has needs no update before the menu opens.
int menu_about_to_show(sd_bus_message* m, void*, sd_bus_error*) { return sd_bus_reply_method_return(m, "b", 0); }

// Each 0 is an element count, so the reply is two empty arrays: no menus need an update and no ids
// were wrong.
int menu_about_to_show_group(sd_bus_message* m, void*, sd_bus_error*) {
  return sd_bus_reply_method_return(m, "aiai", 0, 0);
}

int menu_version(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
  return sd_bus_message_append(reply, "u", 3u);
}

// Serves two properties: "normal" for Status and "ltr" for TextDirection.
int menu_text(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply, void*, sd_bus_error*) {
  return sd_bus_message_append(reply, "s", std::string_view(property) == "Status" ? "normal" : "ltr");
}

// The 0 is the number of strings, giving an empty list of theme folders.
int menu_theme_path(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
  return sd_bus_message_append(reply, "as", 0);
}

// Shares the TrayItem userdata with kItemVtable. sd-bus checks the incoming signature against this
// table before a handler runs, so a changed signature must be changed in the handler's reads as
// well.
const sd_bus_vtable kMenuVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Version", "u", menu_version, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("TextDirection", "s", menu_text, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Status", "s", menu_text, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("IconThemePath", "as", menu_theme_path, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_METHOD("GetLayout", "iias", "u(ia{sv}av)", menu_get_layout, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetGroupProperties", "aias", "a(ia{sv})", menu_get_group_properties, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetProperty", "is", "v", menu_get_property, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Event", "isvu", "", menu_on_event, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("EventGroup", "a(isvu)", "ai", menu_on_event_group, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("AboutToShow", "i", "b", menu_about_to_show, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("AboutToShowGroup", "ai", "aiai", menu_about_to_show_group, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_SIGNAL("ItemsPropertiesUpdated", "a(ia{sv})a(ias)", 0),
    SD_BUS_SIGNAL("LayoutUpdated", "ui", 0),
    SD_BUS_SIGNAL("ItemActivationRequested", "iu", 0),
    SD_BUS_VTABLE_END,
};

// --- the watcher ---

int register_with_watcher(sd_bus* bus, const TrayItem& item, sd_bus_error* error) {
  return sd_bus_call_method(bus, kWatcherName, kWatcherPath, kWatcherInterface, "RegisterStatusNotifierItem", error,
                            nullptr, "s", item.service.c_str());
}

// A watcher without a host shows nothing; one that does not say is taken to have one.
TrayIconState host_state(sd_bus_message* reply) {
  // An int and not a bool, because sd-bus stores a "b" value through an int pointer. An error
  // reply, or a value that is not a boolean, leaves the answer at "has a host".
  int registered = 1;
  if (sd_bus_message_get_error(reply) == nullptr) {
    if (sd_bus_message_read(reply, "v", "b", &registered) < 0) registered = 1;
  }
  return registered ? TrayIconState::shown : TrayIconState::absent;
}

int on_host_property(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* item = static_cast<TrayItem*>(userdata);
  const TrayIconState state = host_state(m);
  if (state == TrayIconState::absent) tray_logger()->warn("no tray host is registered");
  item->signals->set_tray_icon(state);
  return 0;
}

// Only queues the question; the answer reaches on_host_property through the serve loop. The null
// slot ties the pending call to the bus, so the item must live as long as the bus does.
int refresh_host(sd_bus* bus, TrayItem& item) {
  return sd_bus_call_method_async(bus, nullptr, kWatcherName, kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
                                  on_host_property, &item, "ss", kWatcherInterface, "IsStatusNotifierHostRegistered");
}

// A newly registered host is proof enough that one exists, so the watcher need not be asked.
int on_host_registered(sd_bus_message*, void* userdata, sd_bus_error*) {
  static_cast<TrayItem*>(userdata)->signals->set_tray_icon(TrayIconState::shown);
  return 0;
}

int on_host_unregistered(sd_bus_message* m, void* userdata, sd_bus_error*) {
  // Another host may still be there: ask.
  refresh_host(sd_bus_message_get_bus(m), *static_cast<TrayItem*>(userdata));
  return 0;
}

// Receives the answer to the registration sent by on_watcher_owner. After an error the tray state
// is left as it was.
int on_registered_again(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* item = static_cast<TrayItem*>(userdata);
  if (const sd_bus_error* error = sd_bus_message_get_error(m)) {
    tray_logger()->warn("failed to register tray icon error=\"{}\"", bus_error_text(error, EIO));
    return 0;
  }
  tray_logger()->info("tray icon created");
  const int r = refresh_host(sd_bus_message_get_bus(m), *item);
  // If the question about hosts cannot even be queued, a host is assumed, as host_state does for
  // an unclear answer.
  if (r < 0) item->signals->set_tray_icon(TrayIconState::shown);
  return 0;
}

// A watcher that goes away takes our icon with it; when one comes (back), register again.
int on_watcher_owner(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* item = static_cast<TrayItem*>(userdata);
  const char* name = nullptr;
  const char* old_owner = nullptr;
  const char* new_owner = nullptr;
  if (sd_bus_message_read(m, "sss", &name, &old_owner, &new_owner) < 0) return 0;
  if (std::string_view(name) != kWatcherName) return 0;
  // An empty new owner means the name was released. A change from "" to ":1.42", or from one owner
  // directly to another, goes on to register with the new watcher.
  if (new_owner == nullptr || *new_owner == '\0') {
    item->signals->set_tray_icon(TrayIconState::absent);
    tray_logger()->warn("tray host went away");
    return 0;
  }
  // Asynchronous because this runs inside the bus dispatch, where a blocking call would hold up
  // all other traffic until the watcher replied.
  const int r =
      sd_bus_call_method_async(sd_bus_message_get_bus(m), nullptr, kWatcherName, kWatcherPath, kWatcherInterface,
                               "RegisterStatusNotifierItem", on_registered_again, item, "s", item->service.c_str());
  if (r < 0) tray_logger()->warn("failed to register tray icon error=\"{}\"", bus_error_text(nullptr, r));
  return 0;
}

// Subscribes to the watcher's coming and going and to its host signals. The arg0 filter keeps the
// bus from waking this thread for every other name that changes owner. The null slots make the
// matches last as long as the bus.
int watch_watcher(sd_bus* bus, TrayItem& item) {
  int r = sd_bus_add_match(bus, nullptr,
                           "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
                           "interface='org.freedesktop.DBus',member='NameOwnerChanged',"
                           "arg0='org.kde.StatusNotifierWatcher'",
                           on_watcher_owner, &item);
  if (r >= 0) {
    r = sd_bus_match_signal(bus, nullptr, kWatcherName, kWatcherPath, kWatcherInterface, "StatusNotifierHostRegistered",
                            on_host_registered, &item);
  }
  if (r >= 0) {
    r = sd_bus_match_signal(bus, nullptr, kWatcherName, kWatcherPath, kWatcherInterface,
                            "StatusNotifierHostUnregistered", on_host_unregistered, &item);
  }
  return r;
}

// Whether the watcher has a host now; sync, at start.
TrayIconState current_host_state(sd_bus* bus) {
  sd_bus_message* raw = nullptr;
  const int r = sd_bus_call_method(bus, kWatcherName, kWatcherPath, "org.freedesktop.DBus.Properties", "Get", nullptr,
                                   &raw, "ss", kWatcherInterface, "IsStatusNotifierHostRegistered");
  if (r < 0) return TrayIconState::shown;
  TrayMessagePtr reply(raw);
  return host_state(reply.get());
}

// Sets *out only on success. On the path with an explicit address, the owner closes the half-made
// connection at each early return and gives it up only once the bus has started.
int open_tray_bus(const std::string& address, sd_bus** out) {
  if (address.empty()) return sd_bus_open_user_with_description(out, "wendrill-tray");
  sd_bus* bus = nullptr;
  int r = sd_bus_new(&bus);
  if (r < 0) return r;
  TrayBusPtr owned(bus);
  r = sd_bus_set_address(bus, address.c_str());
  // Makes sd-bus greet the bus daemon and obtain a unique name; without it the connection would be
  // treated as a direct link to a single peer.
  if (r >= 0) r = sd_bus_set_bus_client(bus, 1);
  if (r >= 0) r = sd_bus_start(bus);
  if (r < 0) return r;
  *out = owned.release();
  return 0;
}

// Connects, publishes the item and its menu under our name and registers with the watcher.
TrayBusPtr create_icon(const std::string& address, TrayItem& item, std::string& error_text) {
  sd_bus* raw = nullptr;
  int r = open_tray_bus(address, &raw);
  if (r < 0) {
    error_text = "no session bus: " + bus_error_text(nullptr, r);
    return nullptr;
  }
  TrayBusPtr bus(raw);
  sd_bus_error error = SD_BUS_ERROR_NULL;
  // Set before the calls below so that they already run under this limit.
  r = sd_bus_set_method_call_timeout(bus.get(), kCallTimeoutUsec);
  // The order matters: both objects and the matches are in place, and the name is owned, before
  // the watcher hears of the item, as a host may query it at once. Such queries wait in the
  // connection until serve handles them.
  if (r >= 0) r = sd_bus_add_object_vtable(bus.get(), nullptr, kItemPath, kItemInterface, kItemVtable, &item);
  if (r >= 0) r = sd_bus_add_object_vtable(bus.get(), nullptr, kMenuPath, kMenuInterface, kMenuVtable, &item);
  if (r >= 0) r = watch_watcher(bus.get(), item);
  if (r >= 0) r = sd_bus_request_name(bus.get(), item.service.c_str(), 0);
  if (r >= 0) r = register_with_watcher(bus.get(), item, &error);
  if (r < 0) {
    // Only the registration fills the error structure. For a failure in an earlier step it is
    // still empty and the text comes from r.
    error_text = bus_error_text(&error, r);
    sd_bus_error_free(&error);
    return nullptr;
  }
  return bus;
}

// Must use CLOCK_MONOTONIC, because serve compares the result with the absolute deadline from
// sd_bus_get_timeout, which is on that clock.
std::uint64_t monotonic_usec() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000u;
}

// Serves the bus until `stop`; false when the connection broke.
bool serve(sd_bus* bus, const std::stop_token& stop, std::string& error_text) {
  const int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    error_text = std::strerror(errno);
    return false;
  }
  // Runs on the thread that requests the stop, or right here if the stop was already requested.
  // Writing to the eventfd makes it readable and so ends a poll that might otherwise wait without
  // limit.
  std::stop_callback on_stop(stop, [wake] {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = write(wake, &one, sizeof one);
  });
  bool ok = true;
  while (!stop.stop_requested()) {
    int r = sd_bus_process(bus, nullptr);
    if (r < 0) {
      error_text = bus_error_text(nullptr, r);
      ok = false;
      break;
    }
    // A positive result means that work was done and more may already be queued inside sd-bus.
    // Polling now could sleep on it, since the socket no longer shows those messages as readable.
    if (r > 0) continue;
    r = sd_bus_get_events(bus);
    // The events to wait for change with the state of the connection, for example when output is
    // still pending, so they are asked for before each poll.
    if (r < 0) {
      error_text = bus_error_text(nullptr, r);
      ok = false;
      break;
    }
    pollfd fds[2] = {{sd_bus_get_fd(bus), static_cast<short>(r), 0}, {wake, POLLIN, 0}};
    std::uint64_t until = UINT64_MAX;
    int timeout_ms = -1;
    if (sd_bus_get_timeout(bus, &until) >= 0 && until != UINT64_MAX) {
      const std::uint64_t now = monotonic_usec();
      // Rounds up to whole milliseconds: 1500 microseconds left give 2 ms. Rounding down would
      // wake the loop before the deadline and make it spin. A deadline already past gives 0, so
      // poll returns at once.
      const std::uint64_t left = until > now ? (until - now + 999) / 1000 : 0;
      timeout_ms = left > INT_MAX ? INT_MAX : static_cast<int>(left);
    }
    // An interrupted poll is no failure; the loop simply checks for a stop and processes the bus
    // again.
    if (poll(fds, 2, timeout_ms) < 0 && errno != EINTR) {
      error_text = std::strerror(errno);
      ok = false;
      break;
    }
  }
  close(wake);
  return ok;
}

}  // namespace

void run_tray(const TrayOptions& options) {
  MainWindowSignals& signals = options.signals != nullptr ? *options.signals : main_window_signals();
  // Declared before the bus so that it is destroyed after it, since the bus keeps pointers to this
  // item.
  TrayItem item;
  item.signals = &signals;
  // The process id keeps the names of parallel instances apart; process 4242 asks for
  // "org.kde.StatusNotifierItem-4242-1".
  item.service = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-1";

  std::string error;
  auto pixmaps = build_pixmaps(error);
  if (!pixmaps) {
    signals.set_tray_icon(TrayIconState::absent);
    tray_logger()->error("failed to build tray icon image error=\"{}\"", error);
    return;
  }
  item.pixmaps = std::move(*pixmaps);

  TrayBusPtr bus = create_icon(options.bus_address, item, error);
  if (!bus) {
    signals.set_tray_icon(TrayIconState::absent);
    tray_logger()->error("failed to create tray icon error=\"{}\"", error);
    return;
  }
  tray_logger()->info("tray icon created");
  // Registration succeeds even when the watcher has no host to draw the icon, so this is checked
  // separately. The signals subscribed to earlier correct the state if a host comes later.
  const TrayIconState state = current_host_state(bus.get());
  if (state == TrayIconState::absent) tray_logger()->warn("no tray host is registered");
  signals.set_tray_icon(state);

  const bool stopped = serve(bus.get(), options.stop, error);
  // Reached after a requested stop and after a broken connection alike; only the latter is logged
  // as an error.
  signals.set_tray_icon(TrayIconState::absent);
  if (!stopped) tray_logger()->error("tray icon lost error=\"{}\"", error);
}

// A default stop token has no source and so cannot be stopped, which leaves a broken connection as
// the way out of the serve loop.
void run_tray() { run_tray(TrayOptions{}); }

}  // namespace wendrill

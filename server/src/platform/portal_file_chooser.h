#pragma once
// Choosing a folder through the desktop portal (org.freedesktop.portal.FileChooser
// on the session bus): OpenFile with "directory" true, then the answer arrives as
// the Response signal of the request object the call names.
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace wendrill {

struct PortalAnswer {
  enum class Outcome {
    Chosen,      // `folder` holds the path
    Cancelled,   // the user closed the dialog without a choice
    Unavailable  // no bus, no portal, a portal that cannot pick folders, or it went away
  };
  Outcome outcome = Outcome::Unavailable;
  std::string folder;  // Chosen: valid UTF-8
  std::string why;     // Unavailable: what failed, for the log
};

// Asks the portal and waits on the calling thread until it answers, the portal
// leaves the bus, or `stop` is requested (the dialog is then closed and the answer
// is Cancelled). `bus_address` none: the user's session bus.
PortalAnswer choose_folder_with_portal(const std::optional<std::string>& bus_address, std::stop_token stop);

// The request object a portal call with `token` makes for the caller whose
// unique bus name is `unique_name` (":1.42" gives ".../request/1_42/<token>").
std::string portal_request_path(std::string_view unique_name, std::string_view token);

// The local path of a "file://" URI, percent-decoded and made valid UTF-8; none for
// any other scheme, a remote host or a path that is not absolute.
std::optional<std::string> path_from_file_uri(std::string_view uri);

}  // namespace wendrill

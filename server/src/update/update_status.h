#pragma once
// Update messages from the check and install threads, the window's update
// state, and how one turns into the other.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace wendrill {

struct ReleaseInfo {
  std::string version;    // the tag without leading "v"s, trimmed; never empty
  std::string published;  // the date part of the publication time; may be empty
  std::string notes;
  std::string download_url;  // the executable for this platform; never empty
  std::uint64_t size = 0;
  std::string signature_url;  // its detached Ed25519 signature; empty when the release has none
  bool operator==(const ReleaseInfo&) const = default;
};

namespace update_message {
struct Checking {};
struct Checked {
  std::variant<ReleaseInfo, std::string> result;  // the release, or the error text
};
struct Installing {};
struct Restarting {};
struct InstallFailed {
  std::string error;
};
}  // namespace update_message
using UpdateMessage = std::variant<update_message::Checking, update_message::Checked, update_message::Installing,
                                   update_message::Restarting, update_message::InstallFailed>;

namespace update_status {
struct NotChecked {
  bool operator==(const NotChecked&) const = default;
};
struct Checking {
  bool operator==(const Checking&) const = default;
};
struct UpToDate {
  std::string published;  // the latest release's publication date (ReleaseInfo::published)
  bool operator==(const UpToDate&) const = default;
};
struct Available {
  ReleaseInfo release;
  bool operator==(const Available&) const = default;
};
struct Skipped {
  ReleaseInfo release;
  bool operator==(const Skipped&) const = default;
};
struct Installing {
  bool operator==(const Installing&) const = default;
};
struct Restarting {
  bool operator==(const Restarting&) const = default;
};
struct Failed {
  std::string error;
  bool operator==(const Failed&) const = default;
};
}  // namespace update_status
using UpdateStatus =
    std::variant<update_status::NotChecked, update_status::Checking, update_status::UpToDate, update_status::Available,
                 update_status::Skipped, update_status::Installing, update_status::Restarting, update_status::Failed>;

// Leading "v"s removed, split at ".", "-" and "+", each piece trimmed and read
// as an unsigned decimal number (digits only, 64 bits); other pieces are skipped,
// so "1.2.0-rc.1" gives 1, 2, 0, 1 and "release-7" gives 7.
std::vector<std::uint64_t> parse_version(std::string_view text);

// True when `candidate` is a later version than `current`: compared number by
// number over the longer list, a missing number counting as 0.
bool is_newer_version(std::string_view candidate, std::string_view current);

// What one message does to the window's update state.
struct UpdateStep {
  UpdateStatus status;
  bool drop_receiver = false;              // the channel has said its last word
  std::optional<std::string> status_text;  // transient text to show, if any
};
UpdateStep apply_update_message(const UpdateStatus& current, const UpdateMessage& message,
                                const std::optional<std::string>& ignored_version, std::string_view running_version);

}  // namespace wendrill

#pragma once
// Looking up the latest release on the releases service.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"
#include "update/update_channel.h"
#include "update/update_status.h"

namespace wendrill {

// The repository whose latest release is looked up, and the address of its
// release document; WENDRILL_UPDATE_URL (when valid UTF-8) replaces the address.
inline constexpr const char* kReleaseRepository = "Tolvanek/Wendrill-releases";
inline constexpr const char* kReleaseService = "https://api.github.com";
std::string release_url();

// The suffix (compared without ASCII case) of the release file that runs here.
inline constexpr const char* kExecutableSuffix = "linux-x86_64";
// Appended to an executable's name for its detached signature.
inline constexpr const char* kSignatureSuffix = ".sig";

// The assets whose name ends in kExecutableSuffix, in the document's order.
std::vector<nlohmann::json> exe_assets(const nlohmann::json& assets);
// false for a name containing "wendrill" (ASCII case ignored): those sort first.
bool asset_order_key(const nlohmann::json& asset);
// The first 10 bytes of an ISO date-time ("2024-05-01"), or the whole text when
// it is not longer or its 11th byte does not begin a character.
std::string published_prefix(std::string_view text);

// Reads a release document; the error is one of the check's texts.
wendrill_core::Result<ReleaseInfo, std::string> read_release(std::string_view body);

// Fetches and reads the release document at `url` with the 20 s client.
wendrill_core::Result<ReleaseInfo, std::string> fetch_latest_release(const std::string& url);

// The thread body: sends Checking, then one Checked with the release or the error.
void check_for_update(UpdateSender sender);

}  // namespace wendrill

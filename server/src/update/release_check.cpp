/*
 * Finds the newest published release and hands the outcome to the window over the update channel.
 * check_for_update is the entry: it picks the address, fetch_latest_release waits for the HTTP
 * exchange on the calling thread, and read_release turns the JSON into a ReleaseInfo. A version
 * and a download address are required, while the other fields may stay empty or zero. Failures
 * travel upwards as display text inside a Result and end up in the final message.
 */
#include "update/release_check.h"

#include <algorithm>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "base/ascii.h"
#include "base/log.h"
#include "base/white_space.h"
#include "http/reason_phrase.h"
#include "json/utf8.h"
#include "update/updater_client.h"

namespace wendrill {
namespace wc = wendrill_core;
using nlohmann::json;

namespace {

// A text member, or empty when it is missing or not text.
std::string text_of(const json& object, const char* key) {
  if (!object.is_object()) return {};
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The pointer leads into the asset's own string, so it is valid only while that JSON value lives
// unchanged. Null covers an asset that is no object as well as a name that is missing or not text.
const std::string* name_of(const json& asset) {
  if (!asset.is_object()) return nullptr;
  const auto it = asset.find("name");
  return it != asset.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

// Only a plain non-negative integer counts; a sign, fraction or exponent gives 0.
std::uint64_t size_of(const json& asset) {
  if (!asset.is_object()) return 0;
  const auto it = asset.find("size");
  return it != asset.end() && it->is_number_unsigned() ? it->get<std::uint64_t>() : 0;
}

// The detached signature published beside the chosen file, if any.
std::string signature_url_for(const json& assets, const std::string& name) {
  const std::string wanted = name + kSignatureSuffix;
  for (const json& a : assets) {
    const std::string* n = name_of(a);
    // The first name that fits decides, even when it carries no address; the result is then empty,
    // and run_install refuses a release with an empty signature address.
    if (n != nullptr && wc::equals_ascii_nocase(*n, wanted)) return text_of(a, "browser_download_url");
  }
  return {};
}

}  // namespace

std::string release_url() {
  if (const char* v = std::getenv("WENDRILL_UPDATE_URL"); v != nullptr && wc::json::is_valid_utf8(v)) return v;
  return std::string(kReleaseService) + "/repos/" + kReleaseRepository + "/releases/latest";
}

std::vector<json> exe_assets(const json& assets) {
  std::vector<json> out;
  if (!assets.is_array()) return out;
  for (const json& a : assets) {
    const std::string* n = name_of(a);
    // Matches are copied, so the returned list can be sorted without touching the document's own
    // array.
    if (n != nullptr && wc::ends_with_ascii_nocase(*n, kExecutableSuffix)) out.push_back(a);
  }
  return out;
}

bool asset_order_key(const json& asset) {
  const std::string* n = name_of(asset);
  // An unnamed asset gives true and so sorts behind, because false orders before true.
  return n == nullptr || wc::to_lower_ascii(*n).find("wendrill") == std::string::npos;
}

std::string published_prefix(std::string_view text) {
  // Bytes of the form 10xxxxxx continue a UTF-8 character, so the cut is made only where a new one
  // begins. "2024-05-01T12:00:00Z" has "T" at index 10 and gives "2024-05-01".
  if (text.size() > 10 && (static_cast<unsigned char>(text[10]) & 0xC0) != 0x80) return std::string(text.substr(0, 10));
  return std::string(text);
}

wc::Result<ReleaseInfo, std::string> read_release(std::string_view body) {
  json doc;
  try {
    // parse throws on malformed text. The exception becomes an error text here, because one that
    // escaped the body of a thread would end the whole process.
    doc = json::parse(body.begin(), body.end());
  } catch (const json::exception& e) {
    return wc::fail("could not read release info: " + std::string(e.what()));
  }
  ReleaseInfo info;
  const std::string tag_text = text_of(doc, "tag_name");
  // The view points into tag_text, which has to outlive it until the version is copied out.
  // "v1.4.0" gives "1.4.0", and a tag of just "v" ends up empty and is refused.
  std::string_view tag = tag_text;
  while (!tag.empty() && tag.front() == 'v') tag.remove_prefix(1);
  info.version = std::string(wc::trim_white_space(tag));
  if (info.version.empty()) return wc::fail(std::string("the latest release is missing a version tag."));
  info.published = published_prefix(text_of(doc, "published_at"));
  info.notes = std::string(wc::trim_white_space(text_of(doc, "body")));

  // Missing assets become an empty array, and a member of another type is turned away by
  // exe_assets, so both end in the no_executable error.
  const json assets = doc.is_object() && doc.contains("assets") ? doc["assets"] : json::array();
  std::vector<json> candidates = exe_assets(assets);
  // Stability matters: among files with the same key the one listed first in the document stays in
  // front and is chosen.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const json& a, const json& b) { return asset_order_key(a) < asset_order_key(b); });
  const std::string no_executable =
      std::string("the latest release has no ") + kExecutableSuffix + " executable attached.";
  if (candidates.empty()) return wc::fail(no_executable);
  const json& chosen = candidates.front();  // only the first is considered
  info.download_url = text_of(chosen, "browser_download_url");
  if (info.download_url.empty()) return wc::fail(no_executable);
  info.size = size_of(chosen);
  // name_of cannot give null here, since exe_assets kept only assets with a text name. The search
  // runs over the full asset list because the candidates hold no signature files.
  info.signature_url = signature_url_for(assets, *name_of(chosen));
  return info;
}

namespace {

struct Fetched {
  int status = 0;
  std::string body;
};

// The parameters are taken by value so that the coroutine frame owns them while it is suspended.
// Any HTTP status counts as a successful fetch here; judging it is left to the caller.
boost::asio::awaitable<wc::Result<Fetched, std::string>> get_document(wc::HttpClient client, std::string url) {
  wc::HttpRequest request;
  request.url = std::move(url);
  auto sent = co_await client.send(std::move(request));
  if (!sent) co_return wc::fail("network error: " + client_error_text(sent.error()));
  Fetched out;
  out.status = sent->status();
  while (true) {
    wc::BodyRead piece = co_await sent->read();
    if (piece.is_end()) break;
    if (piece.is_data()) {
      out.body += piece.data;
      continue;
    }
    // A piece that is neither data, end nor error is reported as a timeout. The part of the body
    // read so far is discarded.
    co_return wc::fail("network error: " +
                       (piece.is_error() ? client_error_text(piece.error) : std::string("timed out")));
  }
  co_return out;
}

}  // namespace

wc::Result<ReleaseInfo, std::string> fetch_latest_release(const std::string& url) {
  auto client = updater_client(std::chrono::seconds(20));
  if (!client) return wc::fail(std::move(client).error());
  auto fetched = run_on_this_thread(get_document(*client, url));
  if (!fetched) return wc::fail(std::move(fetched).error());
  const auto log = wc::logger("wendrill::update");
  log->info(wc::with_fields("update endpoint responded", "status", fetched->status));
  // 404 is tested ahead of the general range so that it gets its own text instead of a bare HTTP
  // status.
  if (fetched->status == 404) return wc::fail(std::string("No releases have been published yet."));
  if (fetched->status < 200 || fetched->status > 299) {
    return wc::fail("update server returned HTTP " + wc::status_text(fetched->status));
  }
  auto release = read_release(fetched->body);
  if (release) {
    log->info(wc::with_fields("latest release discovered", "version", release->version, "date", release->published));
  }
  return release;
}

void check_for_update(UpdateSender sender) {
  sender.send(update_message::Checking{});
  wc::logger("wendrill::update")->info("checking for updates");
  auto found = fetch_latest_release(release_url());
  if (found) {
    // Checked ends the run on both branches: apply_update_message answers it with drop_receiver,
    // and start_check refuses to run again until the receiver is gone.
    sender.send(update_message::Checked{std::move(*found)});
  } else {
    // The About page shows it too; the log keeps it for a check nobody looked at.
    wc::logger("wendrill::update")->warn(wc::with_fields("update check failed", "error", found.error()));
    sender.send(update_message::Checked{std::move(found).error()});
  }
}

}  // namespace wendrill

/*
 * Downloads a release into a private folder, verifies it and hands it to an updater script.
 * install_update reports progress and cleans up, while run_install performs the steps and stops at
 * the first error. Their order matters: the key and the signature address are settled before
 * anything is fetched, and the script is written and started only after the file has passed
 * verification.
 */
#include "update/update_install.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>

#include "base/log.h"
#include "base/write_all.h"
#include "http/reason_phrase.h"
#include "runtime/child_process.h"
#include "update/updater_client.h"
#include "update/updater_script.h"

namespace wendrill {
namespace wc = wendrill_core;
namespace fs = std::filesystem;

namespace {

// An Ed25519 signature has 64 bytes, so this is no exact size, only a bound on how much of a wrong
// reply is collected. The test follows the append, so the buffer can pass the limit by part of one
// piece.
constexpr std::size_t kMaxSignatureBytes = 4096;

using Outcome = wc::Result<void, std::string>;

std::string system_error_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// A private folder (0700) under `root` for this install's files.
wc::Result<fs::path, std::string> make_private_folder(const fs::path& root) {
  // mkdtemp overwrites the six X's in place, so it needs a writable string, which afterwards holds
  // the real folder name.
  std::string templ = (root / "wendrill-update-XXXXXX").string();
  if (::mkdtemp(templ.data()) == nullptr) {
    return wc::fail("could not write " + templ + ": " + system_error_text(errno));
  }
  return fs::path(templ);
}

// GET `url`, writing the body to the open descriptor `fd`.
boost::asio::awaitable<Outcome> download_to(wc::HttpClient client, std::string url, int fd) {
  wc::HttpRequest request;
  request.url = std::move(url);
  auto sent = co_await client.send(std::move(request));
  if (!sent) co_return wc::fail("download failed: " + client_error_text(sent.error()));
  // The status is settled before the first write, so the body of an error reply never reaches the
  // file.
  if (sent->status() < 200 || sent->status() > 299) {
    co_return wc::fail("download returned HTTP " + wc::status_text(sent->status()));
  }
  while (true) {
    wc::BodyRead piece = co_await sent->read();
    if (piece.is_end()) co_return Outcome{};
    if (!piece.is_data()) {
      co_return wc::fail("download interrupted: " +
                         (piece.is_error() ? client_error_text(piece.error) : std::string("timed out")));
    }
    // write_all returns 0 or an errno value. A failed write ends the download at once and leaves a
    // partial file, which install_update deletes with its folder.
    if (const int err = wc::write_all(fd, piece.data); err != 0)
      co_return wc::fail("download interrupted: " + system_error_text(err));
  }
}

// The small signature file, kept in memory.
boost::asio::awaitable<wc::Result<std::string, std::string>> fetch_signature(wc::HttpClient client, std::string url) {
  wc::HttpRequest request;
  request.url = std::move(url);
  auto sent = co_await client.send(std::move(request));
  if (!sent) co_return wc::fail("could not fetch the update's signature: " + client_error_text(sent.error()));
  if (sent->status() < 200 || sent->status() > 299) {
    co_return wc::fail("the update's signature returned HTTP " + wc::status_text(sent->status()));
  }
  std::string body;
  while (true) {
    wc::BodyRead piece = co_await sent->read();
    if (piece.is_end()) co_return body;
    if (!piece.is_data()) co_return wc::fail(std::string("could not fetch the update's signature"));
    body += piece.data;
    if (body.size() > kMaxSignatureBytes) co_return wc::fail(std::string("the update's signature is malformed"));
  }
}

// A path the script can take as an argument and hand to dirname unchanged.
bool usable_path(const fs::path& p) {
  const std::string s = p.string();
  // A relative path would change its meaning with the working directory.
  return p.is_absolute() && s.find('\n') == std::string::npos;
}

// `folder` is an output parameter because the caller needs it when the install fails: it stays
// empty until the private folder exists, and from then on names what has to be removed.
Outcome run_install(const ReleaseInfo& release, const InstallPlan& plan, fs::path& folder) {
  auto client = updater_client(std::chrono::seconds(600));
  if (!client) return wc::fail(std::move(client).error());
  // The version comes from the release document and becomes part of a path below, so a "/" in it
  // must be refused first. Text such as ".." passes but is harmless behind the fixed "wendrill-",
  // where it is just part of a name.
  if (!version_fits_file_name(release.version)) {
    return wc::fail("the release's version \"" + release.version + "\" cannot name a file");
  }
  // Nothing is fetched that could not be verified.
  std::optional<UpdateKey> key = plan.key;
  if (!key) {
    auto configured = configured_update_key();
    if (!configured) return wc::fail(std::move(configured).error());
    key = *configured;
  }
  // configured_update_key succeeds without a value when no key is set, so a second test is needed
  // after the lookup.
  if (!key) return wc::fail(std::string("updates cannot be verified: no publisher key is set (WENDRILL_UPDATE_KEY)"));
  if (release.signature_url.empty()) {
    return wc::fail(std::string("the release carries no signature for its executable; it was not installed"));
  }

  std::error_code ec;
  const fs::path root = plan.temp_root.empty() ? fs::temp_directory_path(ec) : plan.temp_root;
  // An empty root can only come from temp_directory_path failing, so `ec` holds the reason.
  if (root.empty()) return wc::fail("could not write the update: " + ec.message());
  auto made = make_private_folder(root);
  if (!made) return wc::fail(std::move(made).error());
  folder = *made;

  const fs::path file = folder / ("wendrill-" + release.version);
  // O_NOFOLLOW refuses a symbolic link in the file's place, and O_CLOEXEC keeps the descriptor out
  // of programs started later. Mode 0700 lets the owner alone run the file.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0700);
  if (fd < 0) return wc::fail("could not write " + file.string() + ": " + system_error_text(errno));
  Outcome downloaded = run_on_this_thread(download_to(*client, release.download_url, fd));
  // The descriptor is closed whatever the download gave. close can report a late write error, so
  // its result counts too, but an earlier download error is kept as the more telling one.
  const bool closed = ::close(fd) == 0;
  if (downloaded && !closed) downloaded = wc::fail("download interrupted: " + system_error_text(errno));
  if (!downloaded) return downloaded;
  wc::logger("wendrill::update")
      ->info(wc::with_fields("update downloaded", "version", release.version, "path", file.string()));

  auto signature = run_on_this_thread(fetch_signature(*client, release.signature_url));
  if (!signature) return wc::fail(std::move(signature).error());
  // This has to stay ahead of start_updater: on a mismatch the function returns here, and the
  // script is never written.
  if (auto verified = verify_update_file(file, *signature, *key); !verified) return verified;

  std::optional<fs::path> target = plan.target;
  if (!target) {
    target = wc::self_executable();
    if (!target) return wc::fail(std::string("cannot locate app: the running executable's path is unknown"));
  }
  if (!usable_path(*target)) return wc::fail("cannot locate app: " + target->string() + " is not a usable path");
  // The folder is tested rather than the file, because adding, renaming or removing an entry needs
  // write permission on the folder. Testing now gives the user an error while this program still
  // runs.
  if (::access(target->parent_path().c_str(), W_OK) != 0) {
    return wc::fail("cannot replace " + target->string() + ": " + system_error_text(errno));
  }
  // A relative plan.temp_root gives a relative folder and is turned away here.
  if (!usable_path(folder)) return wc::fail("could not write updater script: unusable folder " + folder.string());

  const fs::path script = folder / kUpdaterScriptName;
  {
    std::ofstream out(script, std::ios::binary | std::ios::trunc);
    out << updater_script_text();
    // Buffered bytes may reach the file only on close, so a full disk can show up as late as this.
    // Closing also makes the script complete before it is started.
    out.close();
    if (!out) return wc::fail("could not write updater script: " + script.string());
  }
  auto started = start_updater(script, file, *target, plan.pid.value_or(::getpid()));
  if (!started) return wc::fail("could not start updater: " + started.error());
  return {};
}

}  // namespace

bool version_fits_file_name(std::string_view version) {
  if (version.empty()) return false;
  for (const char c : version) {
    // Explicit ASCII ranges keep the answer independent of the locale. "1.2.0-rc.1+5" passes,
    // while "1.2/3" and "1.2 beta" do not.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '-' || c == '_' || c == '+';
    if (!ok) return false;
  }
  return true;
}

void install_update(UpdateSender sender, ReleaseInfo release) {
  install_update(std::move(sender), std::move(release), {});
}

void install_update(UpdateSender sender, ReleaseInfo release, InstallPlan plan) {
  sender.send(update_message::Installing{});
  fs::path folder;
  Outcome done = run_install(release, plan, folder);
  if (done) {
    // The folder is left in place on success, since the started script was given paths inside it.
    sender.send(update_message::Restarting{});
    return;
  }
  // Nothing unverified or half-written stays behind.
  if (!folder.empty()) {
    // With an error code, a failed removal does not throw, and the window still gets the install's
    // own error.
    std::error_code ec;
    fs::remove_all(folder, ec);
  }
  sender.send(update_message::InstallFailed{std::move(done).error()});
}

}  // namespace wendrill

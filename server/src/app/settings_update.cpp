/*
 * Carries one settings change through a fixed order of steps: the folder rules, the download
 * folder on disk, the stored row, the engine, and last the record in force. All steps work from
 * the same new record, made once under the change lock, which stays held until the coroutine ends.
 * A refusal by the rules, the folder step or the store returns early, with the engine and the
 * record in force untouched. The overload taking a whole record wraps it as a change and runs the
 * same path.
 */
#include "app/settings_update.h"

#include <filesystem>
#include <system_error>

#include "base/white_space.h"
#include "engine/folder_rules.h"
#include "runtime/blocking.h"

namespace wendrill {
namespace wc = wendrill_core;

namespace {

// The download folder and the sort folders, as the engine will write into them.
std::optional<std::string> folder_refusal(const AppSettings& s, const std::optional<std::filesystem::path>& home) {
  const bool has_dir = !wc::is_blank(s.download_dir);
  if (has_dir) {
    if (auto ok = wc::check_folder_text(s.download_dir, "download_dir"); !ok) return wc::error_message(ok.error());
    if (auto ok = wc::check_not_hidden(s.download_dir, home); !ok) return wc::error_message(ok.error());
  }
  for (const auto& rule : s.sort_rules) {
    if (rule.folder.find('\0') != std::string::npos) return "sort folder holds a NUL byte";
    const std::filesystem::path folder(rule.folder);
    // A relative folder is a folder below the download folder; ".." would lead out of it.
    if (!folder.is_absolute()) {
      // Whole path parts are compared, so "a..b" passes, while "a/../b" is refused even though it
      // would end up below the download folder.
      for (const auto& part : folder) {
        if (part == "..") {
          return "sort folder \"" + rule.folder + "\" of the rule \"" + rule.name +
                 "\" leads out of the download folder: a folder below it may not hold \"..\"";
        }
      }
    }
    if (!folder.is_absolute() && !has_dir) continue;  // nothing is sorted without a download folder
    // A relative sort folder is judged where it would land: "Music" under "/srv/dl" is checked as
    // "/srv/dl/Music".
    const std::filesystem::path target = folder.is_absolute() ? folder : std::filesystem::path(s.download_dir) / folder;
    if (auto ok = wc::check_not_hidden(target, home); !ok) return wc::error_message(ok.error());
  }
  return std::nullopt;
}

}  // namespace

boost::asio::awaitable<wc::Result<AppSettings, std::string>> update_settings(SettingsHandles handles,
                                                                             SettingsChange change,
                                                                             SettingsUpdate how) {
  // One update at a time, so the row, the engine and the record in force agree.
  auto serial = co_await handles.settings->change_lock().lock();
  // Read only once the lock is held, so the change builds on the result of the one before it; two
  // changes made from the same old record would lose one of them.
  AppSettings next = change(handles.settings->read());

  const auto& rt = handles.engine.runtime();
  {
    // The closure holds its own copy of the record, as it runs on another thread.
    auto check = [next] { return folder_refusal(next, wc::user_home_folder()); };
    std::optional<std::string> refused = co_await wc::run_blocking(rt, std::move(check));
    if (refused) co_return wc::fail(std::move(*refused));
  }
  if (!wc::is_blank(next.download_dir)) {
    std::string dir = next.download_dir;
    // Closures are named before they are awaited (GCC 12 destroys such temporaries twice).
    auto make_folder = [dir]() -> std::string {
      std::error_code ec;
      std::filesystem::create_directories(std::filesystem::path(dir), ec);
      if (ec) return ec.message();
      if (!std::filesystem::is_directory(std::filesystem::path(dir), ec))
        return std::make_error_code(std::errc::not_a_directory).message();
      return {};
    };
    std::string failure = co_await wc::run_blocking(rt, std::move(make_folder));
    // When the caller does not insist on the folder, the failure is dropped here and the record is
    // still stored with that folder in it.
    if (!failure.empty() && how.refuse_without_folder) co_return wc::fail(std::move(failure));
  }
  Store store = handles.store;
  // The row is written before the engine and the cell change, so a write the store refuses leaves
  // both on the old record.
  auto save = [store, next] { return save_settings(store, next); };
  auto saved = co_await wc::run_blocking(rt, std::move(save));
  if (!saved) co_return wc::fail(saved.error().message);
  if (how.apply) {
    auto apply = how.apply;
    wc::Engine engine = handles.engine;
    auto push = [apply, next, engine] { apply(next, engine); };
    co_await wc::run_blocking(rt, std::move(push));
  }
  // Comes after the push, so readers see the new record only once the engine has been given it.
  handles.settings->write(next);
  co_return next;
}

boost::asio::awaitable<std::optional<std::string>> update_settings(SettingsHandles handles, AppSettings next,
                                                                   SettingsUpdate how) {
  // Ignores the record in force: fields the caller did not refresh overwrite whatever an earlier
  // change put there.
  SettingsChange whole = [next = std::move(next)](const AppSettings&) { return next; };
  auto update = update_settings(std::move(handles), std::move(whole), std::move(how));
  auto changed = co_await std::move(update);
  // The meaning turns round here: a value is the error message, and none means the change was
  // made.
  if (!changed) co_return std::move(changed).error();
  co_return std::nullopt;
}

}  // namespace wendrill

#include "main/settings_hooks.h"

#include <boost/asio/post.hpp>

#include <exception>
#include <memory>

#include "app/apply_settings.h"
#include "app/save_folder_rule.h"
#include "app/settings_update.h"
#include "main/window_calls.h"
#include "runtime/blocking.h"
#include "runtime/task.h"
#include "window/window_session.h"

namespace wendrill {
namespace wc = wendrill_core;

namespace {

using ui::CallResult;
using ui::Refusal;

boost::asio::awaitable<CallResult<AppSettings>> commit(SettingsHandles handles, SettingsChange change,
                                                       SettingsUpdate how) {
  auto update = update_settings(std::move(handles), std::move(change), std::move(how));
  auto saved = co_await std::move(update);
  if (!saved) co_return wendrill_core::fail(Refusal(std::move(saved).error()));
  co_return std::move(*saved);
}

// The page's save: its download folder is made first, and one that cannot be is refused
// in the user's words beside the field; then the change, which goes on past the folder.
boost::asio::awaitable<CallResult<AppSettings>> page_save(SettingsHandles handles, SettingsChange change,
                                                          SettingsUpdate how) {
  const std::string folder = change(handles.settings->read()).download_dir;
  auto make = [folder] { return make_save_folder(folder, "Download location"); };
  if (std::optional<std::string> refused = co_await wc::run_blocking(handles.engine.runtime(), std::move(make))) {
    co_return wendrill_core::fail(Refusal(std::move(*refused), ui::FormField::Folder));
  }
  auto update = commit(std::move(handles), std::move(change), std::move(how));
  co_return co_await std::move(update);
}

}  // namespace

ui::SettingsAccess settings_access(SettingsHandles handles, SettingsHookSeams seams) {
  if (!seams.apply_settings) {
    seams.apply_settings = [](const AppSettings& s, const wc::Engine& e) { apply_settings(s, e); };
  }
  if (!seams.list_adapters) seams.list_adapters = [] { return wc::list_adapters(); };

  ui::SettingsAccess access;
  access.read_settings = [settings = handles.settings] { return settings->read(); };
  access.show_download_dialog = [settings = handles.settings] { return settings->read().show_download_dialog; };

  access.commit_settings = [handles, apply = seams.apply_settings](SettingsChange change) {
    return call_for_window<AppSettings>(handles.engine.runtime(),
                                        page_save(handles, std::move(change), SettingsUpdate{false, apply}));
  };
  // "Keep default" and the skipped version, as a task like the page's save: the window's
  // thread never waits for them. Only "Keep default" tells the engine (the default folder
  // is the root that finished downloads are sorted under).
  access.change_settings = [handles, apply = seams.apply_settings](SettingsChange change, bool tell_engine) {
    SettingsUpdate how{false, tell_engine ? apply : decltype(apply){}};
    return call_for_window<AppSettings>(handles.engine.runtime(), commit(handles, std::move(change), std::move(how)));
  };
  // On the blocking pool: it waits for the metered probe.
  access.list_adapters = [rt = handles.engine.runtime(), list = seams.list_adapters] {
    auto done = std::make_shared<std::promise<std::vector<wc::NetAdapter>>>();
    auto result = done->get_future();
    boost::asio::post(rt.blocking().executor(), [done, list] {
      try {
        done->set_value(list());
      } catch (...) {
        done->set_exception(std::current_exception());
      }
      ui::request_repaint();
    });
    return result;
  };
  return access;
}

}  // namespace wendrill

#include "main/settings_hooks.h"

#include <boost/asio/post.hpp>

#include <exception>
#include <memory>

#include "app/apply_settings.h"
#include "app/settings_update.h"
#include "runtime/task.h"
#include "widgets/window_session.h"

namespace wendrill {
namespace wc = wendrill_core;

namespace {

using ui::SettingsSaved;

boost::asio::awaitable<void> commit(SettingsHandles handles, SettingsChange change, SettingsUpdate how,
                                    std::shared_ptr<std::promise<SettingsSaved>> done) {
  std::optional<SettingsSaved> saved;
  try {
    auto update = update_settings(std::move(handles), std::move(change), std::move(how));
    saved.emplace(co_await std::move(update));
  } catch (const std::exception& e) {
    saved.emplace(wc::fail(std::string(e.what())));
  }
  done->set_value(std::move(*saved));
  ui::request_repaint();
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

  // The page's change goes on when the folder cannot be made.
  access.commit_settings = [handles, apply = seams.apply_settings](SettingsChange change) {
    auto done = std::make_shared<std::promise<SettingsSaved>>();
    auto result = done->get_future();
    (void)wc::spawn(handles.engine.runtime(), commit(handles, std::move(change), SettingsUpdate{false, apply}, done));
    return result;
  };
  // "Keep default" and the skipped version, as a task like the page's save: the window's
  // thread never waits for them. Only "Keep default" tells the engine (the default folder
  // is the root that finished downloads are sorted under).
  access.change_settings = [handles, apply = seams.apply_settings](SettingsChange change, bool tell_engine) {
    auto done = std::make_shared<std::promise<SettingsSaved>>();
    auto result = done->get_future();
    SettingsUpdate how{false, tell_engine ? apply : decltype(apply){}};
    (void)wc::spawn(handles.engine.runtime(), commit(handles, std::move(change), std::move(how), done));
    return result;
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

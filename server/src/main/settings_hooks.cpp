#include "main/settings_hooks.h"

#include <boost/asio/post.hpp>

#include <exception>
#include <memory>
#include <system_error>
#include <thread>

#include "main/apply_settings.h"
#include "main/settings_update.h"
#include "runtime/task.h"
#include "ui/window_session.h"

namespace wendrill {
namespace wc = wendrill_core;

namespace {

using Failure = std::optional<std::string>;

boost::asio::awaitable<void> commit(AppState app, AppSettings next, SettingsUpdate how,
                                    std::shared_ptr<std::promise<Failure>> done) {
  Failure failure;
  try {
    auto update = update_settings(std::move(app), std::move(next), std::move(how));
    failure = co_await std::move(update);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  done->set_value(std::move(failure));
  ui::request_repaint();
}

}  // namespace

void wire_settings_hooks(ui::MainWindowHooks& hooks, const AppState& state, SettingsHookSeams seams) {
  if (!seams.apply_settings) {
    seams.apply_settings = [](const AppSettings& s, const wc::Engine& e) { apply_settings(s, e); };
  }
  if (!seams.list_adapters) seams.list_adapters = [] { return wc::list_adapters(); };
  if (!seams.pick_folder) seams.pick_folder = [] { return std::optional<std::string>(); };  // no picker yet

  // The page's change goes on when the folder cannot be made.
  hooks.commit_settings = [state, apply = seams.apply_settings](AppSettings next) {
    auto done = std::make_shared<std::promise<Failure>>();
    auto result = done->get_future();
    (void)wc::spawn(state.engine.runtime(), commit(state, std::move(next), SettingsUpdate{false, apply}, done));
    return result;
  };
  // On the blocking pool: it waits for the metered probe.
  hooks.list_adapters = [rt = state.engine.runtime(), list = seams.list_adapters] {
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
  // A thread of its own: the picker stays open as long as the user likes.
  hooks.browse_folder = [pick = seams.pick_folder] {
    auto done = std::make_shared<std::promise<std::optional<std::string>>>();
    auto result = done->get_future();
    try {
      std::thread([done, pick] {
        try {
          done->set_value(pick());
        } catch (...) {
          done->set_exception(std::current_exception());
        }
        ui::request_repaint();
      }).detach();
    } catch (const std::system_error&) {
      done->set_value(std::nullopt);  // no thread, no picker: the field stays as it is
    }
    return result;
  };
}

}  // namespace wendrill

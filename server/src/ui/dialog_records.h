#pragma once
// The records that the Queue page, the New download form and the modal
// dialogs keep in the window's application object, and the one modal slot.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "ui/window_call.h"
#include "widgets/form_error.h"
#include "widgets/job_view.h"

namespace wendrill::ui {

// Queue page status tabs.
enum Filter : std::uint8_t { kAll = 0, kActive = 1, kPaused = 2, kDone = 3, kFailed = 4 };

struct QueueView {
  std::uint8_t filter = kAll;
  std::string search;
  bool newest_first = true;
  friend bool operator==(const QueueView&, const QueueView&) = default;
};

// The New download form's texts.
struct NewDownloadTexts {
  std::string url;
  std::string filename;
  std::string save_dir;
  std::string chunks;
  std::string speed_limit;  // KB/s
  std::string auto_delete;  // hours
  std::string checksum;
};

// "Speed limit" of one job.
struct SpeedLimitDialog {
  JobId id;
  std::string text;  // KB/s
};

// "Auto-delete" of one job.
struct AutoDeleteDialog {
  JobId id;
  std::string text;  // hours
};

// "Remove download" of one job.
struct RemoveDialog {
  JobId id;
  std::string filename;
  std::size_t row = 0;  // its place in the Queue page's list, where the keyboard goes after the removal
};

// "Remove downloads" of the selection.
struct RemoveSelectedDialog {
  std::vector<JobId> ids;
  bool delete_files = false;
};

// A removal running off the window's thread: "Remove download" of one row or the
// selection's batch.
struct PendingRemoval {
  std::vector<JobId> ids;
  std::optional<RemoveDialog> row;  // one row's: the row after it takes the keyboard once removed
  std::shared_ptr<CallProgress> progress = std::make_shared<CallProgress>();
  std::optional<Pending<std::size_t>> answer;
};

// A browser capture waiting for a save location, with what the browser sent along.
struct CapturedLink {
  std::string url;
  std::optional<std::string> filename;
  std::vector<wendrill_core::HeaderPair> headers{};  // Referer, User-Agent
  std::optional<std::string> page_url{};
  std::optional<wendrill_core::JobKind> kind{};
  std::optional<std::string> error{};  // why the last start was refused; the dialog stays
};

// "Browser download" for one captured link: the fields the dialog edits and
// the capture's request details, which the job takes over unchanged.
struct BrowserPrompt {
  std::string url;
  std::string filename;  // empty when the capture had none
  std::string folder;
  bool keep_default = false;
  std::vector<wendrill_core::HeaderPair> headers{};
  std::optional<std::string> page_url{};
  std::optional<wendrill_core::JobKind> kind{};
  std::optional<FormError> error{};        // why the last start was refused; the dialog stays
  std::optional<Pending<Job>> starting{};  // the add, while it runs
  // The captured link's password, kept out of the shown `url`; it goes back in while the
  // link stays as captured (`captured_link`).
  std::optional<std::string> link_password{};
  std::string captured_link{};
};

// "Quit Wendrill?": the window was closed without a tray while downloads run.
struct QuitQuestion {};

using ModalDialog =
    std::variant<RemoveDialog, RemoveSelectedDialog, SpeedLimitDialog, AutoDeleteDialog, BrowserPrompt, QuitQuestion>;

// The one dialog that blocks the window, if any: two can never be open at once. What the
// program asks for while one is open waits its turn (a browser capture in its queue, the
// close's question in Shell::quit_waiting); a click cannot reach the window behind it.
class Modal {
 public:
  bool is_open() const { return dialog_.has_value(); }
  template <class D>
  D* get() {
    return dialog_ ? std::get_if<D>(&*dialog_) : nullptr;
  }
  template <class D>
  const D* get() const {
    return dialog_ ? std::get_if<D>(&*dialog_) : nullptr;
  }
  // Opens `d` when no dialog is open; returns whether it did.
  bool open(ModalDialog d) {
    if (dialog_) return false;
    dialog_ = std::move(d);
    return true;
  }
  void close() { dialog_.reset(); }

 private:
  std::optional<ModalDialog> dialog_;
};

}  // namespace wendrill::ui

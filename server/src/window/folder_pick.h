#pragma once
// "Browse": the folder picker runs on a thread of its own while the window
// keeps drawing; the frame takes its answer and puts the folder into the field
// the picker was opened for. One picker at a time.
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "platform/folder_picker.h"

namespace wendrill::ui {

// The folder fields that have a "Browse" button.
enum class FolderField : std::uint8_t { NewDownload, BrowserPrompt, Settings };

// One picker run. The picker thread writes the answer once; the UI thread reads
// it. Dropping the run closes a picker that is still open and joins the thread.
class FolderPickRun {
 public:
  using Pick = std::function<FolderChoice(std::stop_token)>;
  // `answered` runs on the picker thread after the answer is stored (a repaint request).
  FolderPickRun(Pick pick, std::function<void()> answered);
  ~FolderPickRun();
  FolderPickRun(const FolderPickRun&) = delete;
  FolderPickRun& operator=(const FolderPickRun&) = delete;

  // The answer once it is in; never waits.
  std::optional<FolderChoice> answer() const;

 private:
  mutable std::mutex mutex_;
  std::optional<FolderChoice> answer_;  // guarded by mutex_
  std::jthread thread_;                 // last: it ends before the answer slot goes
};

struct FolderPick {
  std::unique_ptr<FolderPickRun> run;
  FolderField field = FolderField::NewDownload;
};

}  // namespace wendrill::ui

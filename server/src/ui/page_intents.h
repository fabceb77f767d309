#pragma once
// What the user asked for in one frame through the Queue and Files pages and
// the modal dialogs. Drawing only records it; the frame carries it out after
// the layout, so no engine, store or process call runs while widgets are drawn.
// UI thread only.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "widgets/job_view.h"

namespace wendrill::ui {

struct MainApp;

struct PageIntents {
  std::vector<JobId> pause;  // row "Pause" or the toolbar's bulk "Pause"
  std::vector<JobId> resume;
  std::optional<JobId> stop;
  std::optional<JobId> open_details;                 // a download window for the job
  std::optional<std::string> open_folder;            // a file path: the folder holding it opens
  std::optional<std::pair<JobId, bool>> remove_one;  // Remove download: id, delete the file
  bool remove_selected = false;                      // Remove downloads confirmed
  bool apply_speed_limit = false;                    // Speed limit "Apply"
  bool apply_auto_delete = false;                    // Auto-delete "Apply"
  bool start_form_download = false;                  // New download "Start download" or Enter in its link field
  bool start_browser_download = false;               // Browser download "Start download"
  std::optional<JobId> continue_with_new_link;       // the link-expired prompt's button
};

// Carries the intents out in a fixed order, each as its control describes.
void apply_page_intents(MainApp& app, const PageIntents& intents);

}  // namespace wendrill::ui

#include "ui/page_intents.h"

#include "ui/link_expired_prompt.h"
#include "ui/main_app.h"
#include "ui/modal_dialogs.h"
#include "ui/new_download_form.h"
#include "ui/queue_page.h"

namespace wendrill::ui {

void apply_page_intents(MainApp& app, const PageIntents& in) {
  JobOperations& jobs = app.hooks.jobs;
  // Engine results are dropped: the job's event shows the new status.
  for (const JobId& id : in.pause) jobs.pause_job(id);
  for (const JobId& id : in.resume) jobs.resume_job(id);
  if (in.stop) jobs.cancel_job(*in.stop);
  if (in.open_details) open_download_window(app, *in.open_details);
  if (in.open_folder) open_containing_folder(app, *in.open_folder);
  if (in.continue_with_new_link) continue_with_new_link(app, *in.continue_with_new_link);
  if (in.start_form_download) start_download_from_form(app);
  if (in.remove_one && app.modal.get<RemoveDialog>()) remove_one_job(app, in.remove_one->first, in.remove_one->second);
  // Each of these does nothing unless its dialog is the one open.
  if (in.remove_selected) remove_selected_jobs(app);
  if (in.apply_speed_limit) apply_speed_limit(app);
  if (in.apply_auto_delete) apply_auto_delete(app);
  if (in.start_browser_download) start_browser_download(app);
}

}  // namespace wendrill::ui

#pragma once
// What "Start download" of the new-download window sends: the request built
// from the form's fields, the seven-key job body, and the worker that keeps
// the folder as the default when asked and then creates the job.
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "dialog/api_client.h"
#include "dialog/one_shot.h"
#include "records/download_job.h"
#include "widgets/form_error.h"

namespace wendrill {

using FormHeaders = std::vector<std::pair<std::string, std::string>>;

// The form's texts as the user left them, and the capture's hidden values.
struct NewDownloadFields {
  std::string url_text;
  std::string filename_text;
  std::string save_dir_text;
  std::string checksum_text;
  std::optional<std::string> referer;
  std::optional<std::string> page;
  std::optional<std::string> kind;
  std::optional<std::string> agent;
  bool keep_default = false;
  // The captured link's password, kept out of the shown link; it goes back into the
  // link while the link stays as captured (`captured_link`).
  std::optional<std::string> link_password{};
  std::string captured_link{};
};

// The link the form's requests use: its text trimmed, with the captured password put
// back while the text is still the captured link.
std::string form_link(const NewDownloadFields& fields);

// ("Referer", referer) then ("User-Agent", agent), each when present, values unchanged.
FormHeaders form_headers(const NewDownloadFields& fields);

struct SubmitRequest {
  std::string save_dir;  // the texts trimmed of white space at both ends
  std::string api_base;
  std::string url;
  std::string filename;
  FormHeaders headers;
  std::string checksum;
  std::optional<std::string> page;  // unchanged
  std::optional<std::string> kind;  // "file" or "hls"; any other text is dropped
  bool keep_default = false;
};

SubmitRequest submit_request(const NewDownloadFields& fields, const std::string& api_base);

// The job creation body: exactly "expected_checksum", "filename", "headers",
// "kind", "page_url", "save_dir", "url" in that order; an empty checksum,
// file name or folder is null, an absent kind or page is null.
std::string new_download_body(const SubmitRequest& request);

// The created job, or what the form shows in red and the field to mend.
using SubmitOutcome = wendrill_core::Result<wendrill_core::DownloadJob, ui::Refusal>;

// Blocking: first the folder is looked at on the disk (save_folder_problem), and a
// folder that cannot hold the download is refused naming "Save to"; then at most three
// requests: with keep default and a folder, GET the
// settings and PUT them back with only `download_dir` and
// `prompt_save_location` changed (the PUT's answer is not read); then POST
// the job. A refused POST gives its body as text, except that a folder the API could
// not make is told as "Save to: /x cannot be created: …".
SubmitOutcome submit_new_download(const SubmitRequest& request, const ApiClient& client);

// Worker thread body: the outcome goes into `result`, which the window looks
// into once per frame.
void start_new_download(SubmitRequest request, ApiClient client, std::shared_ptr<OneShot<SubmitOutcome>> result);

}  // namespace wendrill

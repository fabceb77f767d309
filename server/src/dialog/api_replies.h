#pragma once
// What the download window reads out of the local API's answers. Pure
// functions; any thread.
#include <string>

#include "app_records/app_settings.h"
#include "base/result.h"
#include "dialog/api_client.h"
#include "records/download_job.h"

namespace wendrill {

// The settings in an answer to GET "/api/settings", whatever its status. A
// failed request keeps its error text; a body the settings reader refuses
// gives "error decoding response body: " and the reader's message.
wendrill_core::Result<AppSettings, std::string> settings_from_response(const ApiCallResult& response);

// The job in a body, with the same decoding error text.
wendrill_core::Result<wendrill_core::DownloadJob, std::string> job_from_body(const std::string& body);

// A refused request's body as the user sees it: the bytes as text, those
// that are not UTF-8 replaced.
std::string answer_text(const ApiAnswer& answer);

}  // namespace wendrill

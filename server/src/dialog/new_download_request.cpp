#include "dialog/new_download_request.h"

#include <nlohmann/json.hpp>

#include <string_view>

#include "app/save_folder_rule.h"
#include "app_records/app_settings.h"
#include "base/white_space.h"
#include "dialog/api_replies.h"
#include "http/link_password.h"
#include "json/json_writer.h"

namespace wendrill {
namespace {

std::string trimmed(const std::string& s) { return std::string(wendrill_core::trim_white_space(s)); }

std::optional<std::string> none_when_empty(const std::string& s) {
  if (s.empty()) return std::nullopt;
  return s;
}

// The settings as they are now, with the folder made the default and the
// save-location question switched off; every other field as read.
std::optional<std::string> keep_as_default(const SubmitRequest& request, const ApiClient& client) {
  auto settings = settings_from_response(client.get(request.api_base + "/api/settings"));
  if (!settings) return settings.error();
  settings->download_dir = request.save_dir;
  settings->prompt_save_location = false;
  auto put = client.put_json(request.api_base + "/api/settings", settings_to_json(*settings));
  if (!put) return put.error();
  return std::nullopt;  // the answer, whatever its status, is not read
}

constexpr std::string_view kSaveTo = "Save to";  // the folder field's label

// The system's reason when the API's answer is that the folder could not be made: the
// add's only disk step before the job exists, answered as "io error: <reason>".
std::optional<std::string> folder_failure(const std::string& body) {
  const auto parsed = nlohmann::json::parse(body, nullptr, false);
  if (!parsed.is_object() || !parsed.contains("error") || !parsed["error"].is_string()) return std::nullopt;
  const std::string error = parsed["error"].get<std::string>();
  constexpr std::string_view kIo = "io error: ";
  if (!error.starts_with(kIo)) return std::nullopt;
  return error.substr(kIo.size());
}

}  // namespace

std::string form_link(const NewDownloadFields& fields) {
  return wendrill_core::typed_link_with_password(fields.url_text, fields.captured_link, fields.link_password);
}

FormHeaders form_headers(const NewDownloadFields& fields) {
  FormHeaders h;
  if (fields.referer) h.emplace_back("Referer", *fields.referer);
  if (fields.agent) h.emplace_back("User-Agent", *fields.agent);
  return h;
}

SubmitRequest submit_request(const NewDownloadFields& fields, const std::string& api_base) {
  SubmitRequest r;
  r.save_dir = form_save_folder(fields.save_dir_text);  // "~/" is the home folder
  r.api_base = api_base;
  r.url = form_link(fields);
  r.filename = trimmed(fields.filename_text);
  r.headers = form_headers(fields);
  r.checksum = trimmed(fields.checksum_text);
  r.page = fields.page;
  // A kind other than the two words would only get the job request refused: the link
  // decides instead.
  if (fields.kind == "file" || fields.kind == "hls") r.kind = fields.kind;
  r.keep_default = fields.keep_default;
  return r;
}

std::string new_download_body(const SubmitRequest& request) {
  std::string out;
  wendrill_core::json::Writer w(out);
  w.begin_object();
  w.field("expected_checksum", none_when_empty(request.checksum));
  w.field("filename", none_when_empty(request.filename));
  w.key("headers").begin_array();
  for (const auto& [name, value] : request.headers) w.begin_array().string(name).string(value).end_array();
  w.end_array();
  w.field("kind", request.kind);
  w.field("page_url", request.page);
  w.field("save_dir", none_when_empty(request.save_dir));
  w.field("url", request.url);
  w.end_object();
  return out;
}

SubmitOutcome submit_new_download(const SubmitRequest& request, const ApiClient& client) {
  using ui::FormField;
  using ui::Refusal;
  if (auto problem = save_folder_problem(none_when_empty(request.save_dir), kSaveTo)) {
    return wendrill_core::fail(Refusal(std::move(*problem), FormField::Folder));
  }
  if (request.keep_default && !request.save_dir.empty()) {
    if (auto error = keep_as_default(request, client)) return wendrill_core::fail(Refusal(std::move(*error)));
  }
  auto answer = client.post_json(request.api_base + "/api/downloads", new_download_body(request));
  if (!answer) return wendrill_core::fail(Refusal(answer.error()));
  if (!answer->success()) {
    if (auto reason = folder_failure(answer->body)) {
      const std::string where = request.save_dir.empty() ? std::string("the download folder") : request.save_dir;
      return wendrill_core::fail(Refusal(folder_not_created(where, kSaveTo, *reason), FormField::Folder));
    }
    return wendrill_core::fail(Refusal(answer_text(*answer)));
  }
  auto job = job_from_body(answer->body);
  if (!job) return wendrill_core::fail(Refusal(std::move(job).error()));
  return std::move(*job);
}

void start_new_download(SubmitRequest request, ApiClient client, std::shared_ptr<OneShot<SubmitOutcome>> result) {
  result->put(submit_new_download(request, client));
}

}  // namespace wendrill

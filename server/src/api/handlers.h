#pragma once
// The handlers of the local API's routes. Each gets its own copy of the shared state and
// a request whose id, query and body the HTTP layer has already checked.
#include <boost/asio/awaitable.hpp>

#include "api/api_response.h"
#include "api/api_state.h"
#include "api/request_bodies.h"
#include "app/job_set.h"
#include "app_records/power_status.h"
#include "records/new_download.h"

namespace wendrill {

using ApiHandler = boost::asio::awaitable<ApiResponse> (*)(ApiState, ApiRequest);

// The one create path: fills what the request lacks from the settings, creates the job
// and stores it before it starts; a store that refuses it gives 500 with the store's
// message and no job.
boost::asio::awaitable<ApiResult<wendrill_core::DownloadJob>> add_job(ApiState state,
                                                                      wendrill_core::NewDownload request);

// The answer of a capture that was not refused: {"ok":true,"pending":true} or
// {"job":{…},"ok":true,"pending":false}, keys ascending at every level.
boost::asio::awaitable<ApiResult<std::string>> handle_capture(ApiState state, CaptureBody body);

// The answer to a change the job set did not make: the core error's (api_error_from_core),
// or 500 with the store's message.
ApiError api_error_from(const JobSetFailure& failure);

PowerStatus power_status_snapshot(SharedPowerState& power);

boost::asio::awaitable<ApiResponse> health(ApiState, ApiRequest);
boost::asio::awaitable<ApiResponse> list_downloads(ApiState, ApiRequest);
boost::asio::awaitable<ApiResponse> add_download(ApiState, ApiRequest);
boost::asio::awaitable<ApiResponse> get_download(ApiState, ApiRequest);
boost::asio::awaitable<ApiResponse> delete_download(ApiState, ApiRequest);
boost::asio::awaitable<ApiResponse> pause_download(ApiState, ApiRequest);
boost::asio::awaitable<ApiResponse> resume_download(ApiState, ApiRequest);
boost::asio::awaitable<ApiResponse> cancel_download(ApiState, ApiRequest);
boost::asio::awaitable<ApiResponse> set_limit(ApiState, ApiRequest);
boost::asio::awaitable<ApiResponse> set_auto_delete(ApiState, ApiRequest);
boost::asio::awaitable<ApiResponse> open_folder(ApiState, ApiRequest);
boost::asio::awaitable<ApiResponse> stats(ApiState, ApiRequest);
boost::asio::awaitable<ApiResponse> get_settings(ApiState, ApiRequest);
boost::asio::awaitable<ApiResponse> put_settings(ApiState, ApiRequest);
boost::asio::awaitable<ApiResponse> capture(ApiState, ApiRequest);
boost::asio::awaitable<ApiResponse> refresh_download(ApiState, ApiRequest);
boost::asio::awaitable<ApiResponse> get_power(ApiState, ApiRequest);
boost::asio::awaitable<ApiResponse> put_power(ApiState, ApiRequest);
boost::asio::awaitable<ApiResponse> cancel_power(ApiState, ApiRequest);
boost::asio::awaitable<ApiResponse> show_window(ApiState, ApiRequest);
boost::asio::awaitable<ApiResponse> list_links(ApiState, ApiRequest);

// The folder of a job's file: save_path without its last component, or the whole
// save_path when it has no parent.
std::string folder_of(const std::string& save_path);

}  // namespace wendrill

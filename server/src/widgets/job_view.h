#pragma once
// The window's copy of the jobs is the engine's own job record.
#include "records/download_job.h"

namespace wendrill::ui {

using Job = wendrill_core::DownloadJob;
using JobStatus = wendrill_core::JobStatus;
using Chunk = wendrill_core::ChunkState;
using JobId = wendrill_core::Uuid;
using wendrill_core::is_active;

// Connecting and downloading jobs run: what the window counts and lists as live transfers.
constexpr bool is_running(JobStatus s) { return s == JobStatus::Connecting || s == JobStatus::Downloading; }

}  // namespace wendrill::ui

#pragma once
// The Monitor page: the throughput of the last minutes as a chart, and the chunks of each
// download that is transferring. UI thread only.
#include "ui/main_app.h"

namespace wendrill::ui {

// `live`: the running jobs' positions, kept from the last frame while the list's order stays.
void monitor_page(const JobModel& model, LiveRows& live);

// The newest rate over a line of the samples, `width` pixels wide.
void throughput_chart(const ThroughputHistory& history, float width);

}  // namespace wendrill::ui

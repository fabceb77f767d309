#pragma once
// The Monitor page: the throughput of the last minutes as a chart, and the chunks of each
// download that is transferring. UI thread only.
#include "ui/main_app.h"

namespace wendrill::ui {

void monitor_page(const JobModel& model);

// The newest rate over a line of the samples, `width` pixels wide.
void throughput_chart(const ThroughputHistory& history, float width);

}  // namespace wendrill::ui

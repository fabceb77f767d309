#pragma once
// The Settings page's middle sections: link bonding, the schedule and the
// file-type rules. They edit only the page's edit copies.
#include "ui/main_app.h"

namespace wendrill::ui {

void bonding_section(MainApp& app);
void schedule_section(MainApp& app);
void file_rules_section(MainApp& app);

}  // namespace wendrill::ui

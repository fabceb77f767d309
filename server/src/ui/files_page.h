#pragma once
// The Files page: the completed jobs with their folder and clean-up time, on
// the Queue page's row cards, selection check boxes and toolbar.
#include "ui/main_app.h"
#include "ui/page_intents.h"

namespace wendrill::ui {

void files_page(MainApp& app, PageIntents& intents);

}  // namespace wendrill::ui

#pragma once
// Drawing of the window shell: side panel, stats bar with the power menu,
// central panel with the power banners and the page shown, status text.
#include <cstdint>
#include <optional>
#include <string_view>

#include "ui/main_app.h"
#include "ui/page_intents.h"

namespace wendrill::ui {

// What the user asked for in this frame through the shell.
struct ShellActions {
  std::optional<PowerAction> arm_power;  // new armed action; None also cancels a countdown
  PageIntents pages;                     // the Queue and Files pages and the dialogs
};

// `tray`: a tray icon exists, so the close button hides the window; else it quits.
// `api`: where extensions reach the local API (none: it does not run).
void side_panel_contents(Page& page, std::optional<unsigned> icon_texture, const UpdateStatus& update, bool tray = true,
                         const std::optional<ApiEndpoint>& api = ApiEndpoint{"127.0.0.1:4173", true});
void stats_bar(MainApp& state, ShellActions& actions);
void power_menu(const PowerView& power, ShellActions& actions);
void central_panel_contents(MainApp& state, ShellActions& actions);
void status_text_contents(std::string_view text);

}  // namespace wendrill::ui

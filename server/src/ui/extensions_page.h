#pragma once
// The Extensions page: how to load the browser extension, and where it reaches the API.
#include <optional>

#include "ui/shell_model.h"

namespace wendrill::ui {

void extensions_page(const std::optional<ApiEndpoint>& api);
// The Chromium and Firefox step cards in two equal columns of the available width.
void extension_steps();

}  // namespace wendrill::ui

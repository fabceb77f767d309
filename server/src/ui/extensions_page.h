#pragma once
// The Extensions page: how to load the browser extension.
namespace wendrill::ui {

void extensions_page();
// The Chromium and Firefox step cards in two equal columns of the available width.
void extension_steps();

}  // namespace wendrill::ui

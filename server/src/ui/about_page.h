#pragma once
// The About page (product, version, update card, publisher) and what the
// update card's choices do to the main window.
#include <optional>
#include <string>

#include "ui/main_app.h"
#include "ui/update_section.h"

namespace wendrill::ui {

inline constexpr const char* kReleaseDate = "2026-10-12";
inline constexpr const char* kPublisherName = "Tamsk";
inline constexpr const char* kPublisherTagline = "Small, sturdy tools for everyday computing.";
inline constexpr const char* kPublisherAddress = "https://tamsk.example";

void about_page(MainApp& app);

// The "Released" date: the found release's when the check found us up to date, else ours.
std::string about_release_date(const UpdateStatus& status);

// Starts a check unless one or an install runs; the status shows Checking at once.
void start_update_check(MainApp& app);
// Sets the window's copy, then stores it through the program's settings change off
// the window's thread; a failed store shows its message as the status text once known.
void set_ignored_update_version(MainApp& app, const std::optional<std::string>& version);
// Carries out the card's choices, judged against the status shown this frame.
void apply_update_requests(MainApp& app, const UpdateRequests& requests, const UpdateStatus& shown);

}  // namespace wendrill::ui

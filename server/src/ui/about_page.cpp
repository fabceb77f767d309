/*
 * Draws three cards, for the product, the updates and the publisher, and carries out what the user
 * picks on the update card. Each frame runs one way: about_page takes a copy of the update status,
 * update_section draws from it and returns requests, and apply_update_requests acts on them once
 * the cards are done. Those actions go out through the app's hooks and write the new status into
 * app.updates, which the next frame shows.
 */
#include "ui/about_page.h"

#include <imgui.h>

#include <cstdint>

#include "app/version.h"
#include "platform/default_handler.h"
#include "ui/page_card.h"
#include "widgets/theme.h"
#include "widgets/widgets.h"

namespace wendrill::ui {
namespace {

namespace us = update_status;

// The name is widened to pointer size first, since ImTextureID can be a pointer type and a direct
// cast from a narrower integer would not match its size.
ImTextureID about_texture_id(unsigned name) { return reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(name)); }

// The address without its scheme, underlined under the pointer; opens in the browser.
void hyperlink(const std::string& address) {
  const std::size_t scheme = address.find("://");
  // The 3 skips "://" itself: after "https" the find gives 5, so the shown text starts at 8. An
  // address without a scheme is shown whole.
  const std::string shown = scheme == std::string::npos ? address : address.substr(scheme + 3);
  text(shown, kBodySize, palette::kAccent);
  // The hover test, the rectangle and the click test all refer to the last item submitted, so no
  // other widget may come between the text and them.
  if (ImGui::IsItemHovered()) {
    ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    const ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
    ImGui::GetWindowDrawList()->AddLine(ImVec2(a.x, b.y), b, palette::kAccent.u32(), pt(1));
  }
  if (ImGui::IsItemClicked()) open_with_default_handler(address);
}

// Leaves the cursor on the picture's line, so the group drawn next stands beside it. Without a
// texture nothing is submitted and that group starts at the card's left.
void picture(std::optional<unsigned> texture) {
  if (!texture) return;
  ImGui::Image(about_texture_id(*texture), pt(72, 72));
  ImGui::SameLine(0, pt(14));
}

}  // namespace

std::string about_release_date(const UpdateStatus& status) {
  // An up-to-date answer can come without a date; its empty text falls through to the built-in
  // one.
  if (const auto* u = std::get_if<us::UpToDate>(&status); u != nullptr && !u->published.empty()) return u->published;
  return kReleaseDate;
}

void start_update_check(MainApp& app) {
  // The status changes only when the hook accepts the start, so a refused check leaves a running
  // install's status in place.
  if (app.hooks.windows.start_update_check()) app.updates.status = us::Checking{};
}

void set_ignored_update_version(MainApp& app, const std::optional<std::string>& version) {
  app.updates.ignored_version = version;
  // Stored off the window's thread; the engine uses nothing of it. A failure shows as the
  // status text when poll_settings_work takes it.
  const SettingsChange ignore = [version](AppSettings s) {
    // The closure holds its own copy of the version, because the change can run after the caller's
    // reference has gone. Only this field is altered; the other settings pass through as they
    // were.
    s.ignored_update_version = version;
    return s;
  };
  app.settings.work.quick_changes.push_back(
      {QuickSettingsChange::From::IgnoredVersion, app.hooks.settings.change_settings(ignore, false)});
}

void apply_update_requests(MainApp& app, const UpdateRequests& requests, const UpdateStatus& shown) {
  if (requests.check) start_update_check(app);
  if (requests.install) {
    app.hooks.windows.start_update_install(*requests.install);
    app.updates.status = us::Installing{};
  }
  if (requests.ignore) {
    // Judged against the shown status, since a request handled above may already have replaced the
    // live one. The release moves along into Skipped, which lets a later stop_ignoring restore
    // Available without a new check.
    if (const auto* a = std::get_if<us::Available>(&shown)) {
      set_ignored_update_version(app, *requests.ignore);
      app.updates.status = us::Skipped{a->release};
    }
  }
  if (requests.stop_ignoring) {
    if (const auto* s = std::get_if<us::Skipped>(&shown)) {
      set_ignored_update_version(app, std::nullopt);
      app.updates.status = us::Available{s->release};
    }
  }
}

void about_page(MainApp& app) {
  label(heading_large("About"));
  space(12);
  section_caption("The app");
  space(4);
  // Measured once outside the cards, so that all three get the same width.
  const float width = ImGui::GetContentRegionAvail().x;
  {
    PageCard card(width);
    picture(app.shell.icon_texture);
    ImGui::BeginGroup();
    StyledText name = heading_large("Wendrill");
    name.colour = palette::kAccent;
    label(name);
    text("Download manager for Linux", 13, palette::kMuted);
    space(4);
    text(std::string("Version ") + kVersion, 14, palette::kText);
    text("Released " + about_release_date(app.updates.status), 12, palette::kMuted);
    ImGui::EndGroup();
  }

  space(14);
  section_caption("Updates");
  space(4);
  // A copy, so that assigning the live status later cannot alter what the choices are judged
  // against.
  const UpdateStatus shown = app.updates.status;
  UpdateRequests requests;
  {
    PageCard card(width);
    requests = update_section(shown, PageCard::content_width(width));
  }

  space(14);
  section_caption("Published by");
  space(4);
  {
    PageCard card(width);
    picture(app.shell.logo_texture);
    ImGui::BeginGroup();
    text(kPublisherName, 26, palette::kText, FontFamily::Display);
    text(kPublisherTagline, 13, palette::kMuted);
    space(4);
    hyperlink(kPublisherAddress);
    ImGui::EndGroup();
  }

  apply_update_requests(app, requests, shown);
}

}  // namespace wendrill::ui

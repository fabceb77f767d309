/*
 * Carries a pasted link from a job's prompt to the engine and back. Drawing only stores the typed
 * text and notes a click as an intent; the refresh starts after the frame and is held per job in
 * link_prompts. Polling takes its answer and drops the entry, which enables the button again.
 */
#include "ui/link_expired_prompt.h"

#include <imgui.h>

#include "widgets/form_widgets.h"
#include "widgets/widgets.h"

namespace wendrill::ui {

void continue_with_new_link(MainApp& app, const JobId& id) {
  // A new id gets an empty entry here; a filled one is a refresh still held, so a second request
  // starts nothing.
  std::optional<Pending<std::string>>& running = app.link_prompts.relinking[id];
  if (running) return;
  // Passed exactly as typed: the engine judges the link.
  const auto it = app.link_prompts.new_links.find(id);
  std::string link = it != app.link_prompts.new_links.end() ? it->second : std::string();
  running = app.hooks.jobs.refresh_link(id, std::move(link));
}

void poll_new_links(MainApp& app) {
  for (auto it = app.link_prompts.relinking.begin(); it != app.link_prompts.relinking.end();) {
    std::optional<CallResult<std::string>> answer = take_answer(it->second);
    // No answer from a filled entry means it is still running; an empty entry falls through and is
    // erased.
    if (!answer && it->second) {
      ++it;
      continue;
    }
    if (answer) {
      if (*answer) app.link_prompts.new_links.erase(it->first);
      set_status_message(app, *answer ? std::move(**answer) : std::move(*answer).error().text);
    }
    it = app.link_prompts.relinking.erase(it);
  }
}

void link_expired_prompt(MainApp& app, const JobId& id, PageIntents& intents) {
  text("Download link expired", kBodySize, palette::kAccent);
  text(
      "The server stopped accepting this link. The Wendrill browser extension fetches a new one by itself when "
      "the page is available; you can also paste a fresh link to the same file here. Progress is kept.",
      12, palette::kMuted, FontFamily::Proportional, true);
  std::string& typed = app.link_prompts.new_links[id];
  ImGui::PushID("link-expired");
  text_field("##new-link", typed, "https://", 420);
  ImGui::SameLine();
  const auto running = app.link_prompts.relinking.find(id);
  // An entry may exist yet be empty, so finding the id is not enough.
  const bool waiting = running != app.link_prompts.relinking.end() && running->second;
  const bool clicked = coloured_button("Continue with new link", palette::kAccent, palette::kOnAccent, !waiting);
  if (waiting) {
    ImGui::SameLine();
    spinner(7);
  }
  ImGui::PopID();
  if (clicked) intents.continue_with_new_link = id;
}

}  // namespace wendrill::ui

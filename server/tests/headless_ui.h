#pragma once
// A Dear ImGui context in the program's theme with no window and no OpenGL,
// for tests of what the UI draws: frames run on the calling thread and the
// last frame's draw lists are read back.
#include <imgui.h>

#include <functional>

#include "ui/font_set.h"
#include "ui/theme.h"

namespace wendrill_test {

class HeadlessUi {
 public:
  explicit HeadlessUi(float width = 1280, float height = 800) : context_(ImGui::CreateContext()) {
    ImGui::SetCurrentContext(context_);
    wendrill::ui::apply_theme(nullptr, fonts_);
    ImGuiIO& io = ImGui::GetIO();
    io.DisplaySize = ImVec2(width, height);
    io.DeltaTime = 1.0f / 60;
    build_atlas();
  }
  ~HeadlessUi() { ImGui::DestroyContext(context_); }
  HeadlessUi(const HeadlessUi&) = delete;
  HeadlessUi& operator=(const HeadlessUi&) = delete;

  // One frame with `body` drawn inside a window that fills the display.
  // As the window does between frames, characters noted in the last frame are loaded first.
  void frame(const std::function<void()>& body) {
    if (fonts_.rebuild_if_needed(*ImGui::GetIO().Fonts)) build_atlas();
    ImGui::NewFrame();
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
    ImGui::Begin("##headless", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
    body();
    ImGui::End();
    ImGui::Render();
  }

  // Vertices of the last frame drawn in exactly this colour.
  int vertices_in(wendrill::ui::Rgba colour) const {
    const ImDrawData* data = ImGui::GetDrawData();
    int n = 0;
    for (int i = 0; data != nullptr && i < data->CmdListsCount; ++i) {
      for (const ImDrawVert& v : data->CmdLists[i]->VtxBuffer) n += v.col == colour.u32();
    }
    return n;
  }

  wendrill::ui::FontSet& fonts() { return fonts_; }

 private:
  static void build_atlas() {
    unsigned char* pixels = nullptr;
    int w = 0, h = 0;
    ImGui::GetIO().Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);  // nothing is uploaded
  }

  wendrill::ui::FontSet fonts_;  // outlives the context: declared first
  ImGuiContext* context_;
};

}  // namespace wendrill_test

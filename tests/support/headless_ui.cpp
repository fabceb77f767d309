/*
 * Runs ImGui frames in a context without a window or graphics device and reads the result back
 * from the draw data. The input helpers change ImGuiIO and then draw frames, because widgets see
 * input only through a frame. Text is found by working backwards: visible font glyphs are indexed
 * by texture corner, vertices are matched against that index, and the recovered glyphs are
 * searched for a run of code points. A search therefore sees what the last rendered frame drew.
 */
#include "support/headless_ui.h"

#include <GLFW/glfw3.h>  // key codes only, as the GLFW backend maps them

#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>
#include <unordered_map>
#include <vector>

#include "widgets/theme.h"

namespace wendrill_test {
namespace {

// Pairs an ImGui key with its index in io.KeysDown. press_key() works only for keys listed here;
// others go through press_key_code().
constexpr int kKeys[][2] = {
    {ImGuiKey_Tab, GLFW_KEY_TAB},
    {ImGuiKey_LeftArrow, GLFW_KEY_LEFT},
    {ImGuiKey_RightArrow, GLFW_KEY_RIGHT},
    {ImGuiKey_UpArrow, GLFW_KEY_UP},
    {ImGuiKey_DownArrow, GLFW_KEY_DOWN},
    {ImGuiKey_PageUp, GLFW_KEY_PAGE_UP},
    {ImGuiKey_PageDown, GLFW_KEY_PAGE_DOWN},
    {ImGuiKey_Home, GLFW_KEY_HOME},
    {ImGuiKey_End, GLFW_KEY_END},
    {ImGuiKey_Insert, GLFW_KEY_INSERT},
    {ImGuiKey_Delete, GLFW_KEY_DELETE},
    {ImGuiKey_Backspace, GLFW_KEY_BACKSPACE},
    {ImGuiKey_Space, GLFW_KEY_SPACE},
    {ImGuiKey_Enter, GLFW_KEY_ENTER},
    {ImGuiKey_Escape, GLFW_KEY_ESCAPE},
    {ImGuiKey_KeyPadEnter, GLFW_KEY_KP_ENTER},
    {ImGuiKey_A, GLFW_KEY_A},
    {ImGuiKey_C, GLFW_KEY_C},
    {ImGuiKey_V, GLFW_KEY_V},
    {ImGuiKey_X, GLFW_KEY_X},
    {ImGuiKey_Y, GLFW_KEY_Y},
    {ImGuiKey_Z, GLFW_KEY_Z},
};

struct Glyph {
  ImWchar codepoint;
  ImRect box;
  float line_y;  // the top of the line the glyph sits on
  float pen_x;   // where the glyph's advance starts
  float advance;
};

// The next glyph follows this one with no space between, on the same line.
bool adjacent(const Glyph& a, const Glyph& b) {
  // Spaces draw no quad and show up as a gap: with pen 10 and advance 7, a glyph at 17 is adjacent
  // and one at 21 is not. The tolerances absorb rounding.
  return std::abs(a.line_y - b.line_y) < 1.0f && std::abs(a.pen_x + a.advance - b.pen_x) < 0.5f;
}

// Keys on the exact bits of both floats, which works because ImGui copies a glyph's texture
// coordinates unchanged into the vertices of an unclipped quad.
std::uint64_t uv_key(float u, float v) {
  std::uint32_t a = 0, b = 0;
  std::memcpy(&a, &u, 4);
  std::memcpy(&b, &v, 4);
  return (static_cast<std::uint64_t>(a) << 32) | b;
}

// Every glyph of every font, by the texture corner its quad starts with.
std::unordered_map<std::uint64_t, const ImFontGlyph*> glyphs_by_uv() {
  // The map points into the fonts' glyph arrays, so it is valid only until the atlas is rebuilt;
  // find_drawn_text makes a new one for each search.
  std::unordered_map<std::uint64_t, const ImFontGlyph*> out;
  for (const ImFont* f : ImGui::GetIO().Fonts->Fonts) {
    for (const ImFontGlyph& g : f->Glyphs) {
      if (g.Visible) out.emplace(uv_key(g.U0, g.V0), &g);
    }
  }
  return out;
}

// The text quads of one draw list, in drawing order. A glyph quad's four
// corners carry its texture corners exactly (clipped glyphs do not, and are skipped).
std::vector<Glyph> glyphs_of(const ImDrawList& list, const std::unordered_map<std::uint64_t, const ImFontGlyph*>& map) {
  std::vector<Glyph> out;
  const ImVector<ImDrawVert>& v = list.VtxBuffer;
  // Other shapes may take any number of vertices, so the search moves on by one vertex until a
  // whole quad matches.
  for (int i = 0; i + 3 < v.Size; ++i) {
    const auto it = map.find(uv_key(v[i].uv.x, v[i].uv.y));
    if (it == map.end()) continue;
    const ImFontGlyph& g = *it->second;
    if (v[i + 1].uv.x != g.U1 || v[i + 1].uv.y != g.V0 || v[i + 2].uv.x != g.U1 || v[i + 2].uv.y != g.V1 ||
        v[i + 3].uv.x != g.U0 || v[i + 3].uv.y != g.V1) {
      continue;
    }
    out.push_back({static_cast<ImWchar>(g.Codepoint), ImRect(v[i].pos, v[i + 2].pos), v[i].pos.y - g.Y0,
                   v[i].pos.x - g.X0, g.AdvanceX});
    // Together with the loop's own step this skips the matched quad: a match at vertex 8 goes on
    // at 12.
    i += 3;
  }
  return out;
}

// Blanks are dropped because they leave no quad to compare with. "Add link" becomes seven letters,
// and so also matches a drawn "Addlink".
std::vector<ImWchar> letters(std::string_view text) {
  std::vector<ImWchar> out;
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end) {
    unsigned int c = 0;
    const int n = ImTextCharFromUtf8(&c, p, end);
    if (n <= 0) break;
    p += n;
    if (c != ' ' && c != '\t' && c != '\n') out.push_back(static_cast<ImWchar>(c));
  }
  return out;
}

// Builds the font atlas; no texture is made.
void build_atlas() {
  ImGuiIO& io = ImGui::GetIO();
  unsigned char* pixels = nullptr;
  int w = 0, h = 0;
  io.Fonts->GetTexDataAsAlpha8(&pixels, &w, &h);
  // Nothing here hands the texture ID to a renderer; it is just a non-null handle.
  io.Fonts->SetTexID(reinterpret_cast<ImTextureID>(static_cast<intptr_t>(1)));
}

}  // namespace

HeadlessUi::HeadlessUi(ImVec2 size) {
  previous_ = ImGui::GetCurrentContext();
  context_ = ImGui::CreateContext();
  ImGui::SetCurrentContext(context_);
  wendrill::ui::apply_theme(nullptr, fonts_);
  ImGuiIO& io = ImGui::GetIO();
  io.DisplaySize = size;
  // ImGui's time moves by a fixed step however long a frame really takes, so 60 frames are one
  // second to its timers.
  io.DeltaTime = 1.0f / 60;
  io.BackendPlatformName = "headless";
  for (const auto& k : kKeys) io.KeyMap[k[0]] = k[1];
  build_atlas();
}

HeadlessUi::~HeadlessUi() {
  ImGui::DestroyContext(context_);
  // Restored last, because destroying the current context leaves none current.
  ImGui::SetCurrentContext(previous_);
}

void HeadlessUi::frame(const Draw& draw) {
  ImGui::SetCurrentContext(context_);
  // Must come before NewFrame, as ImGui locks the atlas between NewFrame and Render.
  if (fonts_.rebuild_if_needed(*ImGui::GetIO().Fonts)) build_atlas();
  ImGui::NewFrame();
  if (draw) draw();
  ImGui::Render();
}

void HeadlessUi::window_frame(const Draw& draw) {
  frame([&] {
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
    ImGui::Begin("##headless", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
    if (draw) draw();
    ImGui::End();
  });
}

// Colours are compared exactly, alpha included, so faded edges do not count. A plain filled
// rectangle adds four.
int HeadlessUi::vertices_in(wendrill::ui::Rgba colour) const {
  const ImDrawData* data = ImGui::GetDrawData();
  int n = 0;
  for (int i = 0; data != nullptr && i < data->CmdListsCount; ++i) {
    for (const ImDrawVert& v : data->CmdLists[i]->VtxBuffer) n += v.col == colour.u32();
  }
  return n;
}

bool HeadlessUi::frames_until(const Draw& draw, const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  // At least one frame is drawn, even with a zero limit. wait_until() checks the clock first and
  // would draw none.
  do {
    frame(draw);
    if (done()) return true;
  } while (std::chrono::steady_clock::now() < end);
  return false;
}

bool HeadlessUi::holds_within(const Draw& draw, const std::function<bool()>& done, int frames) {
  for (int i = 0; i < frames; ++i) {
    frame(draw);
    if (done()) return true;
  }
  return false;
}

bool HeadlessUi::wait_until(const Draw& draw, const std::function<bool()>& done, std::chrono::milliseconds deadline,
                            std::chrono::milliseconds every) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < end) {
    frame(draw);
    if (done()) return true;
    std::this_thread::sleep_for(every);
  }
  return false;
}

void HeadlessUi::click_at(const Draw& draw, ImVec2 point) {
  ImGuiIO& io = ImGui::GetIO();
  // This frame lets ImGui hover the point before the press; the last one draws what the release
  // brought about. The pointer stays there afterwards.
  io.MousePos = point;
  frame(draw);
  io.MouseDown[0] = true;
  frame(draw);
  frame(draw);
  io.MouseDown[0] = false;
  frame(draw);
  frame(draw);
}

bool HeadlessUi::click_text(const Draw& draw, std::string_view text, int nth) {
  // Looks at the last frame, so something must have been drawn before; when the text is not found,
  // no input is sent.
  const auto box = find_text(text, nth);
  if (!box) return false;
  click_at(draw, box->GetCenter());
  return true;
}

void HeadlessUi::press_key(const Draw& draw, ImGuiKey key, bool ctrl) {
  press_key_code(draw, ImGui::GetIO().KeyMap[key], ctrl);
}

void HeadlessUi::press_key_code(const Draw& draw, int key_code, bool ctrl) {
  ImGuiIO& io = ImGui::GetIO();
  // Ctrl goes down a frame before the key and is let go a frame after it, so it is held throughout
  // the key press. The key code must be a valid index into KeysDown.
  io.KeyCtrl = ctrl;
  frame(draw);
  io.KeysDown[key_code] = true;
  frame(draw);
  frame(draw);
  io.KeysDown[key_code] = false;
  frame(draw);
  io.KeyCtrl = false;
  frame(draw);
}

void HeadlessUi::type(const Draw& draw, std::string_view text) {
  // The copy supplies the terminating null that a string_view need not have. The first frame takes
  // in the characters, the second draws the outcome.
  ImGui::GetIO().AddInputCharactersUTF8(std::string(text).c_str());
  frame(draw);
  frame(draw);
}

std::optional<ImRect> HeadlessUi::find_text(std::string_view text, int nth) const {
  // The glyph index is built from the current context's fonts, so it has to be this context's.
  ImGui::SetCurrentContext(context_);
  return find_drawn_text(ImGui::GetDrawData(), text, nth);
}

bool text_drawn(std::string_view text) { return find_drawn_text(ImGui::GetDrawData(), text).has_value(); }

std::optional<ImRect> find_drawn_text(const ImDrawData* data, std::string_view text, int nth) {
  if (data == nullptr || !data->Valid) return std::nullopt;
  const std::vector<ImWchar> want = letters(text);
  if (want.empty()) return std::nullopt;
  const auto map = glyphs_by_uv();
  for (int l = 0; l < data->CmdListsCount; ++l) {
    const std::vector<Glyph> g = glyphs_of(*data->CmdLists[l], map);
    // Tries each glyph as the start of the text. Glyphs are taken per draw list, so a text split
    // over two lists is not found.
    for (std::size_t i = 0; i + want.size() <= g.size(); ++i) {
      bool match = true;
      ImRect box = g[i].box;
      for (std::size_t k = 0; k < want.size() && match; ++k) {
        const Glyph& q = g[i + k];
        // One run of text: the same code points, left to right on one line.
        match = q.codepoint == want[k] &&
                (k == 0 || (q.box.Min.x >= g[i + k - 1].box.Min.x && std::abs(q.line_y - g[i].line_y) < 1.0f));
        box.Add(q.box);
      }
      // Whole words only: "Pause" is not found in "Paused".
      if (match && i > 0 && adjacent(g[i - 1], g[i])) match = false;
      const std::size_t last = i + want.size() - 1;
      if (match && last + 1 < g.size() && adjacent(g[last], g[last + 1])) match = false;
      // nth counts down on full matches only, across the draw lists: with nth = 1 the first match
      // lowers it to 0 and the second is returned.
      if (match && nth-- == 0) return box;
    }
  }
  return std::nullopt;
}

}  // namespace wendrill_test

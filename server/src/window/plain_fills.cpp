/*
 * Splits ImGui draw commands so that runs of large opaque triangles are drawn by a simpler shader
 * program. split() works on the lists before rendering and puts a begin_run() callback before each
 * run and a render state reset after it. The program is built inside the first begin_run(),
 * because only there is ImGui's own program bound to take attribute locations from. If building
 * fails, failed_ stays set: runs already split fall back to ImGui's program, and later split()
 * calls change nothing.
 */
#include "window/plain_fills.h"

#include <GL/gl.h>
#include <GL/glext.h>
#include <imgui.h>

#include <cmath>

namespace wendrill::ui {
namespace {

// ImGui's own vertex shader without the texture coordinates, so every vertex
// lands where ImGui's program puts it.
constexpr const char* kVertexShader = R"(#version 130
uniform mat4 ProjMtx;
in vec2 Position;
in vec4 Color;
out vec4 Frag_Color;
void main() {
  Frag_Color = Color;
  gl_Position = ProjMtx * vec4(Position.xy, 0, 1);
}
)";
constexpr const char* kFragmentShader = R"(#version 130
in vec4 Frag_Color;
out vec4 Out_Color;
void main() { Out_Color = Frag_Color; }
)";

// Returns 0 on failure with the shader already deleted; otherwise the caller must delete it.
GLuint compile(GLenum kind, const char* source) {
  const GLuint s = glCreateShader(kind);
  glShaderSource(s, 1, &source, nullptr);
  glCompileShader(s);
  GLint ok = GL_FALSE;
  glGetShaderiv(s, GL_COMPILE_STATUS, &ok);
  if (ok != GL_TRUE) {
    glDeleteShader(s);
    return 0;
  }
  return s;
}

bool opaque(ImU32 colour) { return (colour >> IM_COL32_A_SHIFT & 0xFF) == 0xFF; }

}  // namespace

void PlainFills::release() {
  if (program_ != 0) glDeleteProgram(program_);
  // Zeroing the name makes a second release() harmless and lets a later begin_run() build the
  // program again.
  program_ = 0;
}

bool PlainFills::build(unsigned imgui_program) {
  const GLint position = glGetAttribLocation(imgui_program, "Position");
  const GLint colour = glGetAttribLocation(imgui_program, "Color");
  const GLuint vs = compile(GL_VERTEX_SHADER, kVertexShader);
  const GLuint fs = compile(GL_FRAGMENT_SHADER, kFragmentShader);
  if (position < 0 || colour < 0 || vs == 0 || fs == 0) {
    if (vs != 0) glDeleteShader(vs);
    if (fs != 0) glDeleteShader(fs);
    return false;
  }
  program_ = glCreateProgram();
  glAttachShader(program_, vs);
  glAttachShader(program_, fs);
  // The vertex array ImGui set up feeds these locations.
  glBindAttribLocation(program_, static_cast<GLuint>(position), "Position");
  glBindAttribLocation(program_, static_cast<GLuint>(colour), "Color");
  // Attribute and output bindings take effect only at linking, so they have to come before it.
  glBindFragDataLocation(program_, 0, "Out_Color");
  glLinkProgram(program_);
  // The attached shaders are only marked here; GL frees them together with the program.
  glDeleteShader(vs);
  glDeleteShader(fs);
  GLint ok = GL_FALSE;
  glGetProgramiv(program_, GL_LINK_STATUS, &ok);
  projection_ = glGetUniformLocation(program_, "ProjMtx");
  if (ok != GL_TRUE || projection_ < 0) {
    glDeleteProgram(program_);
    program_ = 0;
    return false;
  }
  return true;
}

// Between ImGui's renderer's commands: its program is bound with its state set up.
void PlainFills::begin_run(const ImDrawList*, const ImDrawCmd* cmd) {
  auto* self = static_cast<PlainFills*>(cmd->UserCallbackData);
  GLint imgui_program = 0;
  glGetIntegerv(GL_CURRENT_PROGRAM, &imgui_program);
  if (self->program_ == 0 && !self->failed_) self->failed_ = !self->build(static_cast<GLuint>(imgui_program));
  if (self->failed_) return;  // the run is drawn by ImGui's program: the same pixels, dearer
  // The very matrix ImGui's program holds, so no vertex moves by a rounding.
  GLfloat projection[16];
  glGetUniformfv(static_cast<GLuint>(imgui_program), glGetUniformLocation(imgui_program, "ProjMtx"), projection);
  glUseProgram(self->program_);
  glUniformMatrix4fv(self->projection_, 1, GL_FALSE, projection);
  glDisable(GL_BLEND);
}

// Run this after FrameGate::damage() on the same data: the callbacks added here would make its
// fingerprint() report the whole frame as damaged.
int PlainFills::split(ImDrawData& data, float white_u, float white_v) {
  if (failed_) return 0;
  int runs = 0;
  ImVector<ImDrawCmd> out;
  for (int i = 0; i < data.CmdListsCount; ++i) {
    ImDrawList& list = *data.CmdLists[i];
    // After a swap, `out` holds the previous list's old commands; they are dropped here while the
    // memory is kept for reuse.
    out.resize(0);
    const auto plain = [&](const ImDrawCmd& c, unsigned t) {
      const ImDrawIdx* idx = list.IdxBuffer.Data + c.IdxOffset + t;
      const ImDrawVert* v[3];
      for (int k = 0; k < 3; ++k) {
        v[k] = list.VtxBuffer.Data + c.VtxOffset + idx[k];
        // All three corners must sit on the white texel, so the interpolated coordinate stays
        // there across the triangle. The corner colours may differ, since the plain program
        // interpolates them too.
        if (!opaque(v[k]->col) || v[k]->uv.x != white_u || v[k]->uv.y != white_v) return false;
      }
      // Half the cross product of two edges; fabs makes the winding irrelevant. A 256 by 128
      // rectangle cut along its diagonal gives two triangles of exactly 16384, which just qualify.
      const float area = std::fabs((v[1]->pos.x - v[0]->pos.x) * (v[2]->pos.y - v[0]->pos.y) -
                                   (v[2]->pos.x - v[0]->pos.x) * (v[1]->pos.y - v[0]->pos.y)) *
                         0.5f;
      return area >= kMinArea;
    };
    bool changed = false;
    for (const ImDrawCmd& c : list.CmdBuffer) {
      if (c.UserCallback != nullptr || c.ElemCount < 3) {
        out.push_back(c);
        continue;
      }
      unsigned start = 0;
      while (start + 2 < c.ElemCount) {
        const bool is_plain = plain(c, start);
        // Extends the run while neighbouring triangles are of the same kind, which keeps the
        // drawing order. Two text triangles, two fills and two more text triangles become index
        // ranges 0-6, 6-12 and 12-18.
        unsigned end = start + 3;
        while (end + 2 < c.ElemCount && plain(c, end) == is_plain) end += 3;
        ImDrawCmd part = c;
        part.IdxOffset = c.IdxOffset + start;
        part.ElemCount = end - start;
        if (is_plain) {
          ImDrawCmd begin{};
          begin.ClipRect = c.ClipRect;
          begin.TextureId = c.TextureId;
          begin.UserCallback = begin_run;
          begin.UserCallbackData = this;
          ImDrawCmd back{};
          back.ClipRect = c.ClipRect;
          back.TextureId = c.TextureId;
          // Has the renderer set up its own state again, which brings back its program and
          // blending for the commands that follow.
          back.UserCallback = ImDrawCallback_ResetRenderState;
          out.push_back(begin);
          out.push_back(part);
          out.push_back(back);
          ++runs;
          changed = true;
        } else {
          out.push_back(part);
        }
        start = end;
      }
    }
    if (changed) list.CmdBuffer.swap(out);
  }
  return runs;
}

}  // namespace wendrill::ui

#pragma once
// What the X server's screen shows, as a test of the real program under Xvfb reads it.
// Xlib stays inside the source file, so its macros (None, Bool, Status ...) reach no test.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace wendrill_test {

// A part of the screen, its pixels as 0xRRGGBB, rows top to bottom.
struct ScreenPixels {
  int x = 0, y = 0, w = 0, h = 0;  // where on the screen it was read
  std::vector<std::uint32_t> rgb;

  std::uint32_t at(int px, int py) const { return rgb[static_cast<std::size_t>(py) * w + px]; }
  long count(std::uint32_t colour) const;
};

// The part [x, x + w) x [y, y + h) of the screen of `display`; the whole screen when w or h
// is 0. None when the display cannot be opened or the part cannot be read.
std::optional<ScreenPixels> read_screen(const std::string& display, int x = 0, int y = 0, int w = 0, int h = 0);

}  // namespace wendrill_test

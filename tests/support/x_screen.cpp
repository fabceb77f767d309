/*
 * Opens its own connection to the named display for each read, copies the root window's pixels
 * into a plain vector and closes the connection, so the result outlives the Xlib objects.
 */
#include "support/x_screen.h"

#include <algorithm>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace wendrill_test {

long ScreenPixels::count(std::uint32_t colour) const {
  return static_cast<long>(std::count(rgb.begin(), rgb.end(), colour));
}

std::optional<ScreenPixels> read_screen(const std::string& display, int x, int y, int w, int h) {
  ::Display* d = XOpenDisplay(display.c_str());
  if (d == nullptr) return std::nullopt;
  // One size of zero or less discards the whole request: w = 0, h = 50 also resets x and y.
  if (w <= 0 || h <= 0) {
    XWindowAttributes root{};
    XGetWindowAttributes(d, DefaultRootWindow(d), &root);
    x = 0, y = 0, w = root.width, h = root.height;
  }
  std::optional<ScreenPixels> out;
  XImage* img =
      XGetImage(d, DefaultRootWindow(d), x, y, static_cast<unsigned>(w), static_cast<unsigned>(h), AllPlanes, ZPixmap);
  if (img != nullptr) {
    out.emplace(ScreenPixels{.x = x, .y = y, .w = w, .h = h, .rgb = {}});
    out->rgb.reserve(static_cast<std::size_t>(w) * h);
    for (int py = 0; py < h; ++py) {
      // The mask drops bits above the low 24, so 0xFF336699 is stored as 0x336699.
      for (int px = 0; px < w; ++px) out->rgb.push_back(static_cast<std::uint32_t>(XGetPixel(img, px, py) & 0xFFFFFF));
    }
    XDestroyImage(img);
  }
  XCloseDisplay(d);
  return out;
}

}  // namespace wendrill_test

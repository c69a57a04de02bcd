// The tray's pictures and texts: the badged icon (the plain icon with a red
// dot in its top-right corner) and the tooltip for an unread count.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quillo::tray {

// Straight (not premultiplied) RGBA, rows top to bottom, 4 bytes per pixel.
struct RgbaImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;  // width * height * 4

  bool valid() const {
    return width > 0 && height > 0 && pixels.size() == static_cast<std::size_t>(width) * height * 4;
  }
};

// The dot's colour.
inline constexpr std::uint8_t kBadgeColour[4] = {239, 68, 68, 255};

// Geometry of the dot for a w x h icon: radius r = min(w, h) * 0.22, centre
// (w - r - 0.5, r + 0.5), painted out to R = r + 0.5.
struct Disc {
  float radius;
  float centreX;
  float centreY;
};
Disc badgeDisc(int width, int height);

// A copy of `plain` with an anti-aliased dot painted over it: a pixel whose
// centre lies at distance d <= R from the dot's centre is blended towards the
// badge colour by a = clamp(R - d, 0, 1), each channel old*(1-a) + c*a,
// clamped to 0..255 and truncated. Pixels farther out are unchanged.
RgbaImage badged(const RgbaImage& plain);

// "Quillo" for 0, "Quillo: 1 new message", else "Quillo: <n> new messages".
std::string tooltipFor(std::uint32_t count);

}  // namespace quillo::tray

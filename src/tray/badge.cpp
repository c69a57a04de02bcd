#include "tray/badge.h"

#include <algorithm>
#include <cmath>

namespace quillo::tray {

Disc badgeDisc(int width, int height) {
  const float r = static_cast<float>(std::min(width, height)) * 0.22f;
  return Disc{r, static_cast<float>(width) - r - 0.5f, r + 0.5f};
}

RgbaImage badged(const RgbaImage& plain) {
  RgbaImage out = plain;
  if (!plain.valid()) return out;
  const Disc disc = badgeDisc(plain.width, plain.height);
  const float outer = disc.radius + 0.5f;
  for (int j = 0; j < plain.height; ++j) {
    for (int i = 0; i < plain.width; ++i) {
      const float dx = static_cast<float>(i) + 0.5f - disc.centreX;
      const float dy = static_cast<float>(j) + 0.5f - disc.centreY;
      const float d = std::sqrt(dx * dx + dy * dy);
      if (d > outer) continue;
      const float a = std::min(1.0f, std::max(0.0f, outer - d));
      std::uint8_t* px = &out.pixels[(static_cast<std::size_t>(j) * plain.width + i) * 4];
      for (int c = 0; c < 4; ++c) {
        const float v = static_cast<float>(px[c]) * (1.0f - a) + static_cast<float>(kBadgeColour[c]) * a;
        px[c] = static_cast<std::uint8_t>(std::clamp(v, 0.0f, 255.0f));
      }
    }
  }
  return out;
}

std::string tooltipFor(std::uint32_t count) {
  if (count == 0) return "Quillo";
  if (count == 1) return "Quillo: 1 new message";
  return "Quillo: " + std::to_string(count) + " new messages";
}

}  // namespace quillo::tray

/*
 * Recolours a picture in place by way of hue, saturation and lightness. Colorize works out the
 * tint's HSL once, then takes only the lightness from each pixel and lets fromHsl build the new
 * colour from the two. HSL values are whole numbers throughout, so converting a colour to HSL and
 * back can shift its channels slightly.
 */
#include "client/core/colorize.h"

#include <algorithm>
#include <cmath>

namespace mirelo::client {

QRgb rgbFromColorRef(std::uint32_t c) { return qRgb(c & 0xFF, (c >> 8) & 0xFF, (c >> 16) & 0xFF); }

std::uint32_t colorRefFromRgb(QRgb rgb) {
  return static_cast<std::uint32_t>(qRed(rgb)) | static_cast<std::uint32_t>(qGreen(rgb)) << 8 |
         static_cast<std::uint32_t>(qBlue(rgb)) << 16;
}

Hsl toHsl(QRgb rgb) {
  const double r = qRed(rgb) / 255.0, g = qGreen(rgb) / 255.0, b = qBlue(rgb) / 255.0;
  const double mx = std::max({r, g, b}), mn = std::min({r, g, b});
  const double l = (mx + mn) / 2;
  double s = 0, h = 0;
  // For a grey the largest and smallest channel are equal: hue and saturation stay 0, and the
  // divisions by `d` are never reached.
  if (mx != mn) {
    const double d = mx - mn;
    s = l < 0.5 ? d / (mx + mn) : d / (2 - mx - mn);
    if (mx == r)
      h = (g - b) / d;
    else if (mx == g)
      h = 2 + (b - r) / d;
    else
      h = 4 + (r - g) / d;
    h *= 60;
    // Negative when red is largest and blue exceeds green: (255, 0, 128) gives about -30 and
    // becomes 330.
    if (h < 0) h += 360;
  }
  Hsl out{static_cast<int>(std::lround(h)), static_cast<int>(std::lround(s * 100)),
          static_cast<int>(std::lround(l * 100))};
  if (out.h >= 360) out.h -= 360;  // 359.6 rounds to the same hue as 0
  return out;
}

QRgb fromHsl(int h, int s, int l) {
  if (h < 0 || h >= 360 || s < 0 || s > 100 || l < 0 || l > 100) return qRgb(0, 0, 0);
  double c[3] = {0, 0, 0};  // r, g, b
  const double k = 4.25;    // 255 per 60 degrees
  if (h < 60) {
    c[0] = 255; c[1] = std::round(h * k);
  } else if (h < 120) {
    c[0] = std::round(255 - (h - 60) * k); c[1] = 255;
  } else if (h < 180) {
    c[1] = 255; c[2] = std::round((h - 120) * k);
  } else if (h < 240) {
    c[1] = std::round(255 - (h - 180) * k); c[2] = 255;
  } else if (h < 300) {
    c[0] = std::round((h - 240) * k); c[2] = 255;
  } else {
    c[0] = 255; c[2] = std::round(255 - (h - 300) * k);
  }
  // The pure hue is first drawn towards middle grey, then towards white or black. For h 0, s 50, l
  // 75, (255, 0, 0) becomes (192, 64, 64) and then (224, 160, 160).
  const double grey = std::abs(s - 100) / 100.0;
  for (double& v : c) v = std::round(v + (128 - v) * grey);
  if (l > 50) {
    const double f = (l - 50) / 50.0;
    for (double& v : c) v = std::round(v + (255 - v) * f);
  } else if (l < 50) {
    const double f = (50 - l) / 50.0;
    for (double& v : c) v = std::round(v - v * f);
  }
  return qRgb(static_cast<int>(c[0]), static_cast<int>(c[1]), static_cast<int>(c[2]));
}

void Colorize(QImage& image, std::uint32_t colorRef) {
  if (image.isNull()) return;
  const Hsl tint = toHsl(rgbFromColorRef(colorRef));
  // Fixes the layout at three bytes per pixel in the order red, green, blue, which the indexing
  // below relies on; an alpha channel is lost.
  image = image.convertToFormat(QImage::Format_RGB888);
  for (int y = 0; y < image.height(); ++y) {
    uchar* line = image.scanLine(y);
    for (int x = 0; x < image.width(); ++x) {
      uchar* p = line + 3 * x;
      const Hsl px = toHsl(qRgb(p[0], p[1], p[2]));
      const QRgb out = fromHsl(tint.h, tint.s, px.l);
      p[0] = static_cast<uchar>(qRed(out));
      p[1] = static_cast<uchar>(qGreen(out));
      p[2] = static_cast<uchar>(qBlue(out));
    }
  }
}

}  // namespace mirelo::client

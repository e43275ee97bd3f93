#include <gtest/gtest.h>

#include "client/core/colorize.h"

using namespace mirelo::client;

// Expected pixels worked out by hand from the tinting rules:
// tint COLORREF 14331218 = 0xDAAD52 is R 82, G 173, B 218 -> max 218/255, min 82/255,
// L = 0.588 -> 59, S = 0.533 / (2 - 1.176) = 0.648 -> 65, H = 60 * ((82-173)/136 + 4) = 199.9 -> 200.
// Hue 200 lies in 180..240: G = 255 - 20 * 4.25 = 170, B = 255, R = 0; towards 128 by 0.35:
// R 44.8 -> 45, G 155.3 -> 155, B 210.55 -> 211. That base is then lightened or darkened.
TEST(Colorize, HslOfTheTint) {
  const Hsl h = toHsl(rgbFromColorRef(14331218));
  EXPECT_EQ(h.h, 200);
  EXPECT_EQ(h.s, 65);
  EXPECT_EQ(h.l, 59);
  EXPECT_EQ(rgbFromColorRef(0x0000FF), qRgb(255, 0, 0));
  EXPECT_EQ(colorRefFromRgb(qRgb(0x52, 0xAD, 0xDA)), 14331218u);
}

TEST(Colorize, PixelsAgainstHandComputedValues) {
  struct Case {
    std::uint32_t tint;
    QRgb in, out;
  };
  const Case cases[] = {
      {14331218, qRgb(128, 128, 128), qRgb(45, 155, 211)},   // L 50: the base itself
      {14331218, qRgb(192, 192, 192), qRgb(150, 205, 233)},  // L 75: half way to white
      {14331218, qRgb(51, 51, 51), qRgb(18, 62, 84)},        // L 20: 60 % towards black
      {14331218, qRgb(255, 255, 255), qRgb(255, 255, 255)},
      {14331218, qRgb(0, 0, 0), qRgb(0, 0, 0)},
      {0x0000FF, qRgb(128, 128, 128), qRgb(255, 0, 0)},       // pure red, S 100
      {0x0000FF, qRgb(204, 204, 204), qRgb(255, 153, 153)},   // L 80
      {13816530, qRgb(10, 200, 30), qRgb(105, 105, 105)},     // grey tint: S 0; pixel L 41, 18 % towards black
  };
  for (const auto& c : cases) {
    QImage img(2, 1, QImage::Format_ARGB32);
    img.fill(c.in);
    Colorize(img, c.tint);
    EXPECT_EQ(img.format(), QImage::Format_RGB888);
    EXPECT_EQ(img.pixel(1, 0) & 0xFFFFFF, c.out & 0xFFFFFF)
        << std::hex << c.tint << " " << qRed(img.pixel(1, 0)) << "," << qGreen(img.pixel(1, 0)) << ","
        << qBlue(img.pixel(1, 0));
  }
}

TEST(Colorize, OutOfRangeGivesBlack) {
  EXPECT_EQ(fromHsl(360, 50, 50), qRgb(0, 0, 0));
  EXPECT_EQ(fromHsl(10, 101, 50), qRgb(0, 0, 0));
  EXPECT_EQ(fromHsl(10, 50, -1), qRgb(0, 0, 0));
}

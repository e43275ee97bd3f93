// Tinting of skin pictures: every pixel keeps its lightness and takes the hue and saturation of
// one colour.
#pragma once

#include <QImage>
#include <cstdint>

namespace mirelo::client {

struct Hsl { int h = 0, s = 0, l = 0; };  // h 0..359, s and l 0..100

// A Windows COLORREF (0x00BBGGRR) as RGB, and back.
QRgb rgbFromColorRef(std::uint32_t colorRef);
std::uint32_t colorRefFromRgb(QRgb rgb);

Hsl toHsl(QRgb rgb);
// The pixel rebuilt from the hue and saturation of `tint` and its own lightness `l`.
QRgb fromHsl(int h, int s, int l);

// Turns `image` into 24 bits per pixel and tints every pixel with `colorRef`.
void Colorize(QImage& image, std::uint32_t colorRef);

}  // namespace mirelo::client

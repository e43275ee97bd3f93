// Measuring helpers of the media tests and benchmark: a sine source, the dominant frequency of a
// signal, and the PSNR between two pictures.
#pragma once

#include <QImage>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <span>
#include <vector>

namespace mirelo::test {

inline std::vector<std::int16_t> sine(double hz, int rate, double seconds, double amplitude, double phase = 0) {
  std::vector<std::int16_t> s(static_cast<std::size_t>(rate * seconds));
  for (std::size_t i = 0; i < s.size(); ++i)
    s[i] = static_cast<std::int16_t>(std::lround(amplitude * std::sin(phase + 2 * std::numbers::pi * hz * double(i) / rate)));
  return s;
}

// The strongest frequency between 50 Hz and half the rate: a coarse scan of Goertzel powers in
// 5 Hz steps, then a parabola through the best three.
inline double dominantFrequency(std::span<const std::int16_t> x, int rate) {
  auto power = [&](double f) {
    const double w = 2 * std::numbers::pi * f / rate, c = 2 * std::cos(w);
    double s1 = 0, s2 = 0;
    for (auto v : x) {
      const double s0 = v + c * s1 - s2;
      s2 = s1;
      s1 = s0;
    }
    return s1 * s1 + s2 * s2 - c * s1 * s2;
  };
  double best = 50, bestP = -1;
  for (double f = 50; f < rate / 2.0; f += 5) {
    const double p = power(f);
    if (p > bestP) bestP = p, best = f;
  }
  double lo = best - 5, hi = best + 5;
  for (int i = 0; i < 30; ++i) {  // golden-section refinement around the peak
    const double a = lo + (hi - lo) * 0.382, b = lo + (hi - lo) * 0.618;
    if (power(a) > power(b)) hi = b; else lo = a;
  }
  return (lo + hi) / 2;
}

inline double psnr(const QImage& a, const QImage& b) {
  const QImage x = a.convertToFormat(QImage::Format_RGB888), y = b.convertToFormat(QImage::Format_RGB888);
  double se = 0;
  std::size_t n = 0;
  for (int r = 0; r < x.height() && r < y.height(); ++r) {
    const uchar *p = x.constScanLine(r), *q = y.constScanLine(r);
    for (int i = 0; i < 3 * std::min(x.width(), y.width()); ++i, ++n) se += double(p[i] - q[i]) * (p[i] - q[i]);
  }
  if (n == 0) return 0;
  const double mse = se / n;
  return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

}  // namespace mirelo::test

// mirelo-bench: what every part of the load generator shares: its namespace, the clock and the
// byte buffer it measures and sends with. Pure helpers; any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <vector>

namespace mirelo::bench {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

inline double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }
inline double msBetween(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}
inline std::uint64_t nowNs() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}

}  // namespace mirelo::bench

/*
 * Checks conversions between civil times, clock time points and a double that counts days from 30
 * December 1899.
 */
#include <gtest/gtest.h>

#include "protocol/datetime.h"

using namespace mirelo;

TEST(DateTime, KnownValues) {
  struct Case {
    CivilTime t;
    double v;
  } cases[] = {
      {{1899, 12, 30, 0, 0, 0, 0}, 0.0},
      {{1900, 1, 1, 0, 0, 0, 0}, 2.0},
      {{1970, 1, 1, 0, 0, 0, 0}, 25569.0},
      {{2000, 1, 1, 12, 0, 0, 0}, 36526.5},
      {{2026, 12, 13, 6, 0, 0, 0}, 46369.25},
      {{1899, 12, 29, 6, 0, 0, 0}, -1.25},
  };
  // Before day zero the time of day still counts away from zero: 06:00 on 29 December 1899 is
  // -1.25, not -0.75.
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(encodeDateTime(c.t), c.v);
    EXPECT_EQ(decodeDateTime(c.v), c.t) << c.v;
  }
}

TEST(DateTime, RoundTripsToTheMillisecond) {
  CivilTime t{2024, 2, 29, 23, 59, 59, 999};
  EXPECT_EQ(decodeDateTime(encodeDateTime(t)), t);

  auto tp = std::chrono::system_clock::time_point(std::chrono::milliseconds(1765600000123LL));
  EXPECT_EQ(fromDateTimeUtc(toDateTimeUtc(tp)), tp);
  EXPECT_EQ(fromDateTimeLocal(toDateTimeLocal(tp)), tp);
  EXPECT_DOUBLE_EQ(toDateTimeUtc(std::chrono::system_clock::from_time_t(0)), 25569.0);
}

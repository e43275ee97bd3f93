/*
 * Converts between Delphi TDateTime values, calendar fields and system_clock time points, in UTC
 * or local time. Conversions pass through a whole number of milliseconds since 1899-12-30, so
 * rounding and the odd Delphi rule for negative values are handled in toMs and fromMs alone. The
 * calendar arithmetic counts days from 1970-01-01, and kDelphiEpochOffsetDays shifts between the
 * two epochs.
 */
#include "protocol/datetime.h"

#include <cmath>
#include <ctime>

namespace mirelo {
namespace {

constexpr double kMsPerDay = 86400000.0;

// Howard Hinnant's days_from_civil / civil_from_days.
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // January and February count as the end of the previous year, which puts the leap day last in
  // the shifted year.
  y -= m <= 2;
  // Rounds down for negative years too, so yoe stays in 0..399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Day of the year counted from 1 March. For 1970-01-01 the month index is 10, giving 1532 / 5 =
  // 306.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days. For 1970-01-01: 4 * 146097 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Inverse of daysFromCivil, working back through era, year of era and March-based day. Day 0 gives
// era 4, yoe 369, doy 306 and month index 10, hence 1970-01-01.
void civilFromDays(std::int64_t z, int& y, int& m, int& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days gathered so far, so that dividing by 365 gives the right year up to
  // the era's last day.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t yy = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = static_cast<int>(yy + (m <= 2));
}

// Milliseconds since 1899-12-30 00:00 of a TDateTime. Negative values follow the Delphi rule:
// the whole part counts days backwards, the fraction is still the time of day.
std::int64_t toMs(TDateTime dt) {
  // -1.25 splits into -1 and 0.25, giving -86400000 + 21600000 = -64800000. Rounding to the
  // nearest millisecond absorbs the binary error of the fraction.
  double whole = std::trunc(dt);
  double frac = std::fabs(dt - whole);
  return static_cast<std::int64_t>(whole) * 86400000LL + std::llround(frac * kMsPerDay);
}

TDateTime fromMs(std::int64_t ms) {
  // Division rounded down, so the rest is never negative: -64800000 gives day -1 and rest
  // 21600000, which becomes -1.25 again.
  std::int64_t days = ms >= 0 ? ms / 86400000LL : -((-ms + 86400000LL - 1) / 86400000LL);
  std::int64_t rest = ms - days * 86400000LL;  // 0 .. day-1
  if (days >= 0) return static_cast<double>(days) + rest / kMsPerDay;
  // Delphi: -1.25 is 1899-12-29 06:00, so the fraction is subtracted.
  return static_cast<double>(days) - rest / kMsPerDay;
}

}  // namespace

std::tm toTm(const CivilTime& c) {
  std::tm t{};
  t.tm_year = c.year - 1900;
  t.tm_mon = c.month - 1;
  t.tm_mday = c.day;
  t.tm_hour = c.hour;
  t.tm_min = c.minute;
  t.tm_sec = c.second;
  // Lets mktime work out whether daylight saving time applies.
  t.tm_isdst = -1;
  return t;
}

CivilTime fromTm(const std::tm& t) {
  return {t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, 0};
}

TDateTime encodeDateTime(const CivilTime& t) {
  std::int64_t days = daysFromCivil(t.year, static_cast<unsigned>(t.month), static_cast<unsigned>(t.day)) +
                      kDelphiEpochOffsetDays;
  // The fields are not range-checked; a surplus carries over, so hour 24 lands on the next day at
  // 00:00.
  std::int64_t ms = ((t.hour * 60LL + t.minute) * 60LL + t.second) * 1000LL + t.millisecond;
  return fromMs(days * 86400000LL + ms);
}

CivilTime decodeDateTime(TDateTime dt) {
  std::int64_t ms = toMs(dt);
  // Same downward split as in fromMs, so the time of day counts forward from midnight before the
  // epoch as well.
  std::int64_t days = ms >= 0 ? ms / 86400000LL : -((-ms + 86400000LL - 1) / 86400000LL);
  std::int64_t rest = ms - days * 86400000LL;
  CivilTime t;
  civilFromDays(days - kDelphiEpochOffsetDays, t.year, t.month, t.day);
  t.hour = static_cast<int>(rest / 3600000);
  t.minute = static_cast<int>(rest / 60000 % 60);
  t.second = static_cast<int>(rest / 1000 % 60);
  t.millisecond = static_cast<int>(rest % 1000);
  return t;
}

TDateTime toDateTimeUtc(std::chrono::system_clock::time_point tp) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(tp.time_since_epoch()).count();
  return fromMs(ms + kDelphiEpochOffsetDays * 86400000LL);
}

std::chrono::system_clock::time_point fromDateTimeUtc(TDateTime dt) {
  return std::chrono::system_clock::time_point(
      std::chrono::milliseconds(toMs(dt) - kDelphiEpochOffsetDays * 86400000LL));
}

TDateTime toDateTimeLocal(std::chrono::system_clock::time_point tp) {
  std::time_t secs = std::chrono::system_clock::to_time_t(tp);
  std::tm local{};
  // A tm has whole seconds, so the milliseconds are taken from the time point itself below.
  localtime_r(&secs, &local);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(tp.time_since_epoch()).count();
  CivilTime c = fromTm(local);
  c.millisecond = static_cast<int>(((ms % 1000) + 1000) % 1000);
  return encodeDateTime(c);
}

std::chrono::system_clock::time_point fromDateTimeLocal(TDateTime dt) {
  CivilTime c = decodeDateTime(dt);
  std::tm local = toTm(c);
  // mktime reads the fields as local time and may rewrite them, hence the separate copy; the
  // milliseconds are added afterwards.
  std::time_t secs = mktime(&local);
  return std::chrono::system_clock::from_time_t(secs) + std::chrono::milliseconds(c.millisecond);
}

TDateTime nowDateTime() { return toDateTimeLocal(std::chrono::system_clock::now()); }

}  // namespace mirelo

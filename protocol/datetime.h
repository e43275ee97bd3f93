// TDateTime: a double counting days since 1899-12-30 00:00; the fraction is the time of day.
// Like the wire format it is wall-clock time with no zone attached; "local" conversions use the
// machine's time zone.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>

namespace mirelo {

using TDateTime = double;

struct CivilTime {
  int year = 1899, month = 12, day = 30;
  int hour = 0, minute = 0, second = 0, millisecond = 0;
  bool operator==(const CivilTime&) const = default;
};

// The same fields as a std::tm (tm_isdst -1, milliseconds dropped), and back.
std::tm toTm(const CivilTime& c);
CivilTime fromTm(const std::tm& t);

// Days between 1899-12-30 and the Unix epoch.
inline constexpr std::int64_t kDelphiEpochOffsetDays = 25569;

TDateTime encodeDateTime(const CivilTime& t);
// Decodes to the nearest millisecond.
CivilTime decodeDateTime(TDateTime dt);

// The wall-clock reading of a point in time in UTC, and back.
TDateTime toDateTimeUtc(std::chrono::system_clock::time_point tp);
std::chrono::system_clock::time_point fromDateTimeUtc(TDateTime dt);

// The same in the machine's local time zone (what the original programs stored).
TDateTime toDateTimeLocal(std::chrono::system_clock::time_point tp);
std::chrono::system_clock::time_point fromDateTimeLocal(TDateTime dt);

// Now, local wall-clock time.
TDateTime nowDateTime();

}  // namespace mirelo

// The contact menu's quick work-log queries: today, yesterday and this week of one colleague, as
// the cmdWorkQuery record the server answers with one row per matching item. Pure functions.
#pragma once

#include <QDate>

#include "protocol/records.h"

namespace mirelo::client {

enum class WorkRange { Today, Yesterday, ThisWeek };

struct DateSpan {
  QDate first, last;  // whole days, 00:00:00 of the first to 23:59:59 of the last
};

// The days a range covers, counted from `today`. The week runs from its Sunday to its Saturday.
DateSpan workRangeDays(WorkRange r, const QDate& today);

// The query for `userCode` over the span: everything 0 or empty except UserName (the colleague's
// login name), WorkDate (start) and CreateDate (end).
TWorkData workQuery(const std::string& userCode, const DateSpan& span);

}  // namespace mirelo::client

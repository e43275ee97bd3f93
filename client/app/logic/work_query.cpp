/*
 * Turns a quick range into calendar days, and those days into a work-log request that runs from
 * the first second of the span to the last.
 */
#include "client/app/logic/work_query.h"

#include "protocol/datetime.h"

namespace mirelo::client {
namespace {

TDateTime at(const QDate& d, int h, int m, int s) { return encodeDateTime({d.year(), d.month(), d.day(), h, m, s, 0}); }

}  // namespace

DateSpan workRangeDays(WorkRange r, const QDate& today) {
  switch (r) {
    case WorkRange::Today:
      return {today, today};
    case WorkRange::Yesterday:
      return {today.addDays(-1), today.addDays(-1)};
    case WorkRange::ThisWeek: {
      // Qt counts Monday 1 .. Sunday 7; the week here starts on Sunday.
      const QDate sunday = today.addDays(-(today.dayOfWeek() % 7));
      // On a Wednesday dayOfWeek is 3, so the span begins three days back; on a Sunday 7 % 7 is 0.
      return {sunday, sunday.addDays(6)};
    }
  }
  return {today, today};
}

TWorkData workQuery(const std::string& userCode, const DateSpan& span) {
  TWorkData w;
  w.ContentLength = 0;
  w.UserName = userCode;
  w.WorkDate = at(span.first, 0, 0, 0);
  w.CreateDate = at(span.last, 23, 59, 59);
  return w;
}

}  // namespace mirelo::client

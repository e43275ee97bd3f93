#include <gtest/gtest.h>

#include "client/app/logic/work_query.h"

using namespace mirelo;
using namespace mirelo::client;

// The day spans of the quick queries: the week runs from its Sunday to its Saturday, also when
// today is the Sunday or the Saturday.
TEST(WorkQuery, RangesFromToday) {
  struct Case {
    QDate today;
    WorkRange range;
    QDate first, last;
  };
  const Case cases[] = {
      {{2024, 5, 15}, WorkRange::Today, {2024, 5, 15}, {2024, 5, 15}},
      {{2024, 3, 1}, WorkRange::Yesterday, {2024, 2, 29}, {2024, 2, 29}},
      {{2024, 5, 15}, WorkRange::ThisWeek, {2024, 5, 12}, {2024, 5, 18}},  // Wednesday
      {{2024, 5, 12}, WorkRange::ThisWeek, {2024, 5, 12}, {2024, 5, 18}},  // Sunday
      {{2024, 5, 18}, WorkRange::ThisWeek, {2024, 5, 12}, {2024, 5, 18}},  // Saturday
      {{2025, 1, 1}, WorkRange::ThisWeek, {2024, 12, 29}, {2025, 1, 4}},
  };
  for (const Case& c : cases) {
    const DateSpan s = workRangeDays(c.range, c.today);
    EXPECT_EQ(s.first, c.first) << c.today.toString(Qt::ISODate).toStdString();
    EXPECT_EQ(s.last, c.last) << c.today.toString(Qt::ISODate).toStdString();
  }
  const TWorkData q = workQuery("user3", {{2024, 5, 12}, {2024, 5, 18}});
  EXPECT_EQ(q.UserName, "user3");
  EXPECT_EQ(q.WorkID, 0);
  EXPECT_TRUE(q.Title.empty());
  EXPECT_DOUBLE_EQ(q.WorkDate, 45424.0);                      // 2024-05-12 00:00:00
  EXPECT_NEAR(q.CreateDate, 45430.0 + 86399.0 / 86400.0, 1e-9);  // 2024-05-18 23:59:59
}

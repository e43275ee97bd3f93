// Texts and small rules of the office features that windows and tests share: list entry texts,
// attachment names, the work item rules, the query record. Pure functions, any thread.
#pragma once

#include <QDate>
#include <QDateTime>
#include <QString>

#include "protocol/records.h"

namespace mirelo::client {

// The short date of list entries. Follows the locale unless a format was set (tests, settings).
QString shortDate(const QDate& d);
void setShortDateFormat(const QString& format);  // empty: back to the locale's

QDate toQDate(TDateTime t);
QDateTime toQDateTime(TDateTime t);
TDateTime fromQDateTime(const QDateTime& t);
TDateTime fromQDate(const QDate& d);  // at 00:00:00

// ---- attachments ----
// The name on the FTP service: the prefix ("m" notices, "p" board and work) and the local time
// as yyyymmddhhnnsszzz.
QString attachmentFtpName(const QString& prefix, const QDateTime& at);
// The shown name: the file's name without folder; from 30 GBK bytes on only its last 15
// characters.
QString attachmentShownName(const QString& path);

// ---- board ----
// Title(hint date 发布人:FromName 责任人:WhoName)
QString boardEntryText(const TBoardInfo& b);

// ---- work log ----
// Trim(Title) + " " + short date + " 星期" + day name.
QString workEntryText(const TWorkInfo& w);
// "D-" + yyyymmdd.
QString newWorkTitle(const QDate& d);
// The radio box (its tag) that shows a stored type: 1, 2, 4 (for 3 and 4), else 0.
int workTypeTag(int typeId);
// Whether the owner may still change or delete the item: planned at most three days back or
// created since the start of yesterday. Others never may.
bool workEditable(const TWorkData& w, std::int32_t ownUserId, const QDateTime& now);

struct WorkQueryInput {
  bool useDates = false;
  QDate from, to;
  QString title, content, remark, userName;
};
// The record "查询" sends: dates from 00:00:00 to 23:59:59 or WorkDate -1 (no date condition).
TWorkData buildWorkQuery(const WorkQueryInput& in);

// The five texts of a result row: date, name, title, body, remark.
QStringList workRowTexts(const TWorkData& w);
inline const QStringList kWorkReportCaptions = {QStringLiteral("日期"), QStringLiteral("姓名"), QStringLiteral("标题"),
                                                QStringLiteral("内容"), QStringLiteral("说明")};
inline const QString kWorkReportTitle = QStringLiteral("工作日志报表");

}  // namespace mirelo::client

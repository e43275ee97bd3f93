/*
 * Turns work and board records into the texts and dates the windows show, and window input back
 * into records. Dates cross between TDateTime and Qt through toQDateTime and fromQDateTime, on
 * which the date-only versions build. The list and row texts get their dates from shortDate, which
 * reads one format shared by the whole process, so setShortDateFormat changes them all at once.
 */
#include "client/office/office_text.h"

#include <QFileInfo>
#include <QLocale>
#include <cmath>

#include "protocol/datetime.h"
#include "protocol/text.h"

namespace mirelo::client {
namespace {
QString g_shortDateFormat;
}

void setShortDateFormat(const QString& format) { g_shortDateFormat = format; }

QString shortDate(const QDate& d) {
  if (!g_shortDateFormat.isEmpty()) return d.toString(g_shortDateFormat);
  return QLocale().toString(d, QLocale::ShortFormat);
}

QDateTime toQDateTime(TDateTime t) {
  const CivilTime c = decodeDateTime(t);
  return QDateTime(QDate(c.year, c.month, c.day), QTime(c.hour, c.minute, c.second, c.millisecond));
}

QDate toQDate(TDateTime t) { return toQDateTime(t).date(); }

TDateTime fromQDateTime(const QDateTime& t) {
  CivilTime c;
  c.year = t.date().year();
  c.month = t.date().month();
  c.day = t.date().day();
  c.hour = t.time().hour();
  c.minute = t.time().minute();
  c.second = t.time().second();
  c.millisecond = t.time().msec();
  return encodeDateTime(c);
}

TDateTime fromQDate(const QDate& d) { return fromQDateTime(QDateTime(d, QTime(0, 0))); }

// Without an AM/PM marker in the pattern, hh counts 24 hours, and zzz pads the milliseconds to
// three digits. Prefix "m" at 14:07:09.042 on 5 March 2024 gives "m20240305140709042".
QString attachmentFtpName(const QString& prefix, const QDateTime& at) {
  return prefix + at.toString(QStringLiteral("yyyyMMddhhmmsszzz"));
}

QString attachmentShownName(const QString& path) {
  const QString name = QFileInfo(path).fileName();
  // The limit counts GBK bytes but the cut counts characters: 15 two-byte characters reach 30 and
  // still come out whole, while 30 ASCII letters lose their first 15. Cutting on the left keeps
  // the file extension.
  if (utf8ToGbk(name.toStdString()).size() >= 30) return name.right(15);
  return name;
}

QString boardEntryText(const TBoardInfo& b) {
  return QString::fromStdString(b.Title) + "(" + shortDate(toQDate(b.HintDate)) + QStringLiteral(" 发布人:") +
         QString::fromStdString(b.FromName) + QStringLiteral(" 责任人:") + QString::fromStdString(b.WhoName) + ")";
}

QString workEntryText(const TWorkInfo& w) {
  static const QString days[] = {QStringLiteral("日"), QStringLiteral("一"), QStringLiteral("二"), QStringLiteral("三"),
                                 QStringLiteral("四"), QStringLiteral("五"), QStringLiteral("六")};
  const QDate d = toQDate(w.WorkDate);
  // Qt numbers Monday 1 to Sunday 7, so the remainder turns Sunday into 0, the first entry of the
  // table.
  return QString::fromStdString(w.Title).trimmed() + " " + shortDate(d) + QStringLiteral(" 星期") +
         days[d.dayOfWeek() % 7];
}

QString newWorkTitle(const QDate& d) { return "D-" + d.toString(QStringLiteral("yyyyMMdd")); }

int workTypeTag(int typeId) {
  switch (typeId) {
    case 1: return 1;
    case 2: return 2;
    case 3:
    case 4: return 4;
    default: return 0;
  }
}

bool workEditable(const TWorkData& w, std::int32_t ownUserId, const QDateTime& now) {
  if (w.UserID != ownUserId) return false;
  const TDateTime today = fromQDate(now.date());
  // Both limits must be passed before the item locks. With today the 10th, an item planned for the
  // 7th is exactly 3.0 days back and stays open. One planned for the 6th stays open if created on
  // the 9th, but not if created at 23:00 on the 8th, about 1.04 days back.
  return !(today - w.WorkDate > 3.0 && today - w.CreateDate > 1.0);
}

TWorkData buildWorkQuery(const WorkQueryInput& in) {
  TWorkData q;
  if (in.useDates) {
    // In a query the two date fields hold the ends of the range: WorkDate the first moment,
    // CreateDate the last second of the final day.
    q.WorkDate = fromQDateTime(QDateTime(in.from, QTime(0, 0, 0)));
    q.CreateDate = fromQDateTime(QDateTime(in.to, QTime(23, 59, 59)));
  } else {
    q.WorkDate = -1.0;
    q.CreateDate = 0;
  }
  q.Title = fitGbk(in.title.toStdString(), 100);
  // The whole body text is the filter (what the server compares is what is carried).
  q.Content = fitGbk(in.content.toStdString(), TWorkData::kContentCapacity);
  q.ContentLength = kAutoLength;
  q.UserName = fitGbk(in.userName.toStdString(), 20);
  q.Remark = fitGbk(in.remark.toStdString(), 255);
  return q;
}

// The order must match kWorkReportCaptions, which names the same five columns.
QStringList workRowTexts(const TWorkData& w) {
  return {shortDate(toQDate(w.WorkDate)), QString::fromStdString(w.UserName), QString::fromStdString(w.Title),
          QString::fromStdString(w.Content), QString::fromStdString(w.Remark)};
}

}  // namespace mirelo::client

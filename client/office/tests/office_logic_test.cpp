// The office's texts and rules without a server: list entry texts, attachment names, the work
// item rules and query record, the notice log file, the report's column letters.
#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include "client/office/office_text.h"
#include "client/office/sysmsg_log.h"
#include "client/office/work_export.h"
#include "protocol/text.h"

using namespace mirelo;
using namespace mirelo::client;

TEST(OfficeText, ListEntries) {
  TBoardInfo b;
  b.Title = "例会";
  b.HintDate = fromQDate(QDate(2024, 3, 1));
  b.FromName = "wang";
  b.WhoName = "李四";
  EXPECT_EQ(boardEntryText(b), "例会(2024-03-01 发布人:wang 责任人:李四)");

  TWorkInfo w;
  // The blanks around the title are trimmed in the entry, and the weekday follows from the date: 3
  // March 2024 gives 星期日.
  w.Title = "  D-20240303 ";
  w.WorkDate = fromQDate(QDate(2024, 3, 3));  // a Sunday
  EXPECT_EQ(workEntryText(w), "D-20240303 2024-03-03 星期日");
  w.WorkDate = fromQDate(QDate(2024, 3, 9));
  EXPECT_EQ(workEntryText(w).right(3), "星期六");
  // The default title is "D-" and the date as eight digits, so month and day keep their leading
  // zero: 5 March gives 0305.
  EXPECT_EQ(newWorkTitle(QDate(2024, 3, 5)), "D-20240305");
}

TEST(OfficeText, AttachmentNames) {
  // One prefix letter, then date, time and milliseconds, each padded to full width: 9:08:07.006
  // becomes 090807006. That makes 1 + 8 + 6 + 3 = 18 characters at any moment, which the next
  // check relies on.
  EXPECT_EQ(attachmentFtpName("m", QDateTime(QDate(2024, 3, 5), QTime(9, 8, 7, 6))), "m20240305090807006");
  EXPECT_EQ(attachmentFtpName("p", QDateTime::currentDateTime()).size(), 18);
  const struct {
    const char* path;
    const char* shown;
  } cases[] = {
      {"/tmp/a/report.doc", "report.doc"},
      {"/x/0123456789012345678901234567890123456789", "567890123456789"},  // 40 ASCII
      {"/x/01234567890123456789012345678", "01234567890123456789012345678"},  // 29 bytes: kept
      {"/x/第三季度销售报告汇总表最终版.xlsx", "销售报告汇总表最终版.xlsx"},     // 33 GBK bytes
  };
  // A name that is too long keeps its last 15 characters, and with them its extension. The limit
  // goes by bytes, not characters: the Chinese name has only 19 characters but 14 * 2 + 5 = 33 GBK
  // bytes and is cut, while 29 ASCII characters stay whole.
  for (const auto& c : cases) EXPECT_EQ(attachmentShownName(QString::fromUtf8(c.path)), QString::fromUtf8(c.shown)) << c.path;
}

TEST(OfficeText, WorkRules) {
  EXPECT_EQ(workTypeTag(0), 0);
  EXPECT_EQ(workTypeTag(1), 1);
  EXPECT_EQ(workTypeTag(2), 2);
  // No input yields 3: both 3 and 4 map to 4, and a value outside the list, such as 9, falls back
  // to 0.
  EXPECT_EQ(workTypeTag(3), 4);
  EXPECT_EQ(workTypeTag(4), 4);
  EXPECT_EQ(workTypeTag(9), 0);

  // A fixed "now" keeps the day limits below independent of the day the test runs.
  const QDateTime now(QDate(2024, 3, 10), QTime(15, 0));
  auto item = [](int user, QDate planned, QDateTime created) {
    TWorkData w;
    w.WorkID = 5;
    w.UserID = user;
    w.WorkDate = fromQDate(planned);
    w.CreateDate = fromQDateTime(created);
    return w;
  };
  const struct {
    const char* label;
    TWorkData w;
    bool editable;
  } cases[] = {
      {"planned 4 days ago, created 2 days ago", item(7, QDate(2024, 3, 6), QDateTime(QDate(2024, 3, 8), QTime(10, 0))), false},
      {"planned 4 days ago, created yesterday", item(7, QDate(2024, 3, 6), QDateTime(QDate(2024, 3, 9), QTime(10, 0))), true},
      {"planned 3 days ago, created long ago", item(7, QDate(2024, 3, 7), QDateTime(QDate(2024, 1, 1), QTime(10, 0))), true},
      {"somebody else's", item(8, QDate(2024, 3, 10), now), false},
  };
  // An item is editable only by its owner (user 7 here), and then if it was planned at most 3 days
  // ago or created recently enough. The two dates are alternatives: creation 29 hours ago rescues
  // a plan 4 days old, creation 53 hours ago does not.
  for (const auto& c : cases) EXPECT_EQ(workEditable(c.w, 7, now), c.editable) << c.label;
}

TEST(OfficeText, WorkQueryRecord) {
  WorkQueryInput in;
  in.title = " ";
  in.content = "季度报表";
  in.remark = " ";
  in.userName = " ";
  TWorkData q = buildWorkQuery(in);
  // A query travels in an ordinary work record, so its date fields change meaning: WorkDate is the
  // start of the range and CreateDate its end. A start of -1 says that no range is set.
  EXPECT_EQ(q.WorkDate, -1.0);
  EXPECT_EQ(q.CreateDate, 0.0);
  // The single blank that stands for "no filter" must survive; it is not trimmed to an empty text.
  EXPECT_EQ(q.Title, " ");
  // The whole text is the filter, and the length says so.
  const auto wire = decode<TWorkData>(encode(q));
  EXPECT_EQ(wire.Content, "季度报表");
  // The length counts bytes of the GBK text on the wire, 4 characters * 2 = 8, not the 12 bytes
  // the same text has in UTF-8.
  EXPECT_EQ(wire.ContentLength, 8);

  in.useDates = true;
  in.from = QDate(2024, 3, 1);
  in.to = QDate(2024, 3, 31);
  q = buildWorkQuery(in);
  EXPECT_EQ(toQDateTime(q.WorkDate), QDateTime(QDate(2024, 3, 1), QTime(0, 0)));
  // The end is moved to the last second of its day, so that the last day belongs to the range.
  EXPECT_EQ(toQDateTime(q.CreateDate), QDateTime(QDate(2024, 3, 31), QTime(23, 59, 59)));
}

TEST(OfficeText, ColumnLetters) {
  // Columns count from 1 and the letters have no zero, so each carry comes one step later than in
  // plain base 26: 52 = 1 * 26 + 26 is AZ, and only 53 = 2 * 26 + 1 starts with B.
  const std::pair<int, const char*> cases[] = {{1, "A"}, {5, "E"}, {26, "Z"}, {27, "AA"}, {52, "AZ"}, {53, "BA"}};
  for (const auto& [n, s] : cases) EXPECT_EQ(columnLetter(n), s) << n;
}

TEST(NoticeLog, AppendsWellFormedEntriesAndReadsThemBack) {
  QTemporaryDir dir;
  // The folder does not exist yet; the first append has to create it.
  const QString msgDir = dir.filePath("Msg");
  TSysMsg m;
  m.ID = 41;
  m.FromName = "王 & 李";
  m.Title = "通知 \"一\"";
  m.Content = "<b>下午</b>三点开会";
  m.SendDate = fromQDateTime(QDateTime(QDate(2024, 3, 5), QTime(14, 30, 0)));
  m.TrueFileName = "议程.doc";
  m.FileName = "m20240305143000000";
  ASSERT_TRUE(WriteNoticeHistory(msgDir, "user2", 2, m).ok);
  // The second notice reuses the record without an attachment, so the log holds an entry of each
  // sort.
  m.ID = 42;
  m.Content = "第二条";
  m.TrueFileName.clear();
  m.FileName.clear();
  ASSERT_TRUE(WriteNoticeHistory(msgDir, "user2", 2, m).ok);

  const QByteArray raw = QFile(noticeLogPath(msgDir, "user2")).open(QIODevice::ReadOnly) ? QByteArray() : QByteArray();
  QFile f(noticeLogPath(msgDir, "user2"));
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  // The log is stored in GBK and is converted before it is compared with the UTF-8 literals here.
  const QString text = QString::fromStdString(gbkToUtf8(f.readAll().toStdString()));
  // The root's attributes stay as the first append wrote them: 2 is the number passed with the
  // user name, and LastSessionID still reads 41 after notice 42 was added.
  EXPECT_TRUE(text.startsWith("<?xml version=\"1.0\" encoding=\"gb2312\"?>\r\n"
                              "<?xml-stylesheet type='text/xsl' href='Msg.xsl'?>\r\n"
                              "<Log FirstSessionID=\"2\" LastSessionID=\"41\">"));
  // HTML in a body is written as text.
  EXPECT_TRUE(text.contains("&lt;b&gt;下午&lt;/b&gt;三点开会")) << text.toStdString();
  EXPECT_TRUE(text.contains("SessionID=\"41\"><From><User FriendlyName=\"王 &amp; 李\"/></From>"));
  // Each append goes in before the closing root tag, so the file is complete XML after every
  // notice.
  EXPECT_TRUE(text.endsWith("</Message>\r\n</Log>\r\n"));
  // The log names its stylesheet by a relative path, so the stylesheet must lie in the same
  // folder.
  EXPECT_TRUE(QFile::exists(msgDir + "/Msg.xsl"));

  const auto entries = readNoticeLog(noticeLogPath(msgDir, "user2"));
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].id, 41);
  EXPECT_EQ(entries[0].from, "王 & 李");
  EXPECT_EQ(entries[0].title, "通知 \"一\"");
  EXPECT_EQ(entries[0].text, "<b>下午</b>三点开会");
  EXPECT_EQ(entries[0].fileName, "m20240305143000000");
  EXPECT_EQ(entries[1].text, "第二条");

  // The viewer's link carries both names.
  const QString html = noticeLogHtml(entries);
  EXPECT_FALSE(html.contains("<b>下午"));  // shown as text, not markup
  const int at = html.indexOf("mirelo:?lid=");
  ASSERT_GE(at, 0);
  // The link runs up to the double quote that ends the attribute.
  const QString href = html.mid(at, html.indexOf('"', at) - at);
  QString ftpName, proposed;
  ASSERT_TRUE(parseAttachmentLink(href, &ftpName, &proposed));
  EXPECT_EQ(ftpName, "m20240305143000000");
  EXPECT_EQ(proposed, "议程.doc");
  EXPECT_FALSE(parseAttachmentLink("lid=x", &ftpName, &proposed));  // only after the first character

  // A damaged file is kept aside as it was, and a new log begins.
  QFile bad(noticeLogPath(msgDir, "user3"));
  // The folder is there from the appends above. The content is XML whose tags are never closed, so
  // it cannot be parsed.
  ASSERT_TRUE(bad.open(QIODevice::WriteOnly));
  bad.write("<Log><Message>");
  bad.close();
  const HistoryAppendResult aside = WriteNoticeHistory(msgDir, "user3", 3, m);
  ASSERT_TRUE(aside.ok);
  QFile kept(aside.keptAsidePath);
  ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
  EXPECT_EQ(kept.readAll(), QByteArray("<Log><Message>"));
  // Only the new notice counts; nothing is carried over from the damaged file.
  EXPECT_EQ(readNoticeLog(noticeLogPath(msgDir, "user3")).size(), 1u);
  // The parent of the folder must exist.
  EXPECT_FALSE(WriteNoticeHistory(dir.filePath("no/such/Msg"), "user2", 2, m).ok);
}

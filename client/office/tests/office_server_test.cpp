// Notices, board entries and work items through the real server: what each client receives, the
// rights the server enforces and how a refusal reaches the user, and the work report as LibreOffice
// reads it.
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <cmath>

#include "client/office/office_text.h"
#include "client/office/sysmsg_log.h"
#include "client/office/work_export.h"
#include "office_fixture.h"

using namespace mirelo;
using namespace mirelo::client;
using namespace mirelo::client::test;

namespace {
// The server pushes waiting notices at every 11th heartbeat.
void heartbeatFast(OfficeClient& c) { c.session->heartbeatTimer().start(50); }
}  // namespace

// The file goes up by FTP before the notice that names it is sent, so a recipient can fetch it as
// soon as the notice arrives. Departments follow (k-1)%3+1: users 2 and 5 are in department 2,
// user 3 is in department 3 and serves as the counter-check.
TEST_F(OfficeAgainstServer, NoticeWithAttachmentToADepartmentReachesBothAndIsDeletedOnce) {
  auto boss = client(1);
  auto two = client(2);
  auto five = client(5);  // department 2, like user2
  auto three = client(3);
  ASSERT_TRUE(boss->ftpReady());
  const QByteArray data = randomBytes(200000, 11);
  const QString local = boss->appDir.filePath("议程.doc");
  ASSERT_TRUE(writeFile(local, data));
  const QString ftpName = attachmentFtpName("m", QDateTime::currentDateTime());
  ASSERT_TRUE(boss->office->uploadAttachment(local, ftpName));
  // waitTransfer starts listening only now, so nothing may run the event loop between the upload
  // call and this line, or the end of the transfer could be missed.
  ASSERT_TRUE(boss->waitTransfer());

  TSysMsg m;
  m.Title = "部门例会";
  m.FromName = "User 1";
  m.Content = "周五下午 <b>三点</b>";
  m.SendDate = nowDateTime();
  // With this mode the numbers given to sendSysMsg are departments: {2} reaches user5 as well as
  // user2.
  m.Mode = 3;
  // Two names travel with the notice: the one shown to people and the one the file has on the FTP
  // server. The download below needs both.
  m.TrueFileName = attachmentShownName(local).toStdString();
  m.FileName = ftpName.toStdString();
  boss->office->sendSysMsg(m, {2});
  // At 50 ms a beat, a push comes about every 11 * 50 = 550 ms. User 3 is sped up too, since an
  // empty list proves nothing for a client that was never pushed to.
  for (auto* c : {two.get(), five.get(), three.get()}) heartbeatFast(*c);
  for (auto* c : {two.get(), five.get()}) {
    ASSERT_TRUE(QTest::qWaitFor([&] { return !c->office->receivedNotices().empty(); }, 10000));
    const TSysMsg& got = c->office->receivedNotices().front();
    EXPECT_EQ(got.Title, "部门例会");
    EXPECT_EQ(got.Kind, 1);
    EXPECT_EQ(got.FileName, ftpName.toStdString());
    // The reply goes to the sender, found by his account.
    const TEmployeeInfo* sender = c->office->noticeSender(got);
    ASSERT_NE(sender, nullptr);
    EXPECT_EQ(sender->UserID, 1);
    // Receiving a notice also writes it to the recipient's own log, in a file chosen by the user
    // name.
    const auto log = readNoticeLog(noticeLogPath(c->folders.MsgDir, c->s.UserName));
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].text, "周五下午 <b>三点</b>");
  }
  // Answered with the deletion: more pushes bring nothing again.
  QTest::qWait(1500);
  // The wait of 1500 ms spans at least two push rounds of 550 ms, enough for a notice still stored
  // on the server to come again.
  EXPECT_EQ(two->office->receivedNotices().size(), 1u);
  EXPECT_EQ(five->office->receivedNotices().size(), 1u);
  EXPECT_TRUE(three->office->receivedNotices().empty());  // another department

  ASSERT_TRUE(five->ftpReady());
  const TSysMsg& got = five->office->receivedNotices().front();
  const QString target = five->appDir.filePath(QString::fromStdString(got.TrueFileName));
  ASSERT_TRUE(five->office->downloadAttachment(QString::fromStdString(got.FileName), target, false));
  ASSERT_TRUE(five->waitTransfer());
  // The bytes are pseudo-random from a fixed seed, so a lost, repeated or converted block shows
  // up, and a failure can be reproduced.
  EXPECT_EQ(readFile(target), data);
}

TEST_F(OfficeAgainstServer, BoardEntryPostedListedOpenedAndDeleted) {
  auto author = client(1);
  auto reader = client(2);
  TBoardData b;
  b.Title = "消防演习";
  b.WhoName = "User 3";
  b.Content = "周三上午十点，全体人员到楼前集合。";
  b.HintDate = fromQDate(QDate::currentDate().addDays(1));
  b.CreateDate = nowDateTime();
  author->office->saveBoard(b);
  for (auto* c : {author.get(), reader.get()}) {
    ASSERT_TRUE(QTest::qWaitFor([&] { return !c->office->boardItems().empty(); }, 10000));
    EXPECT_EQ(c->office->boardItems().back().Title, "消防演习");
    // The record was posted without a FromName; the list shows the account that posted it.
    EXPECT_EQ(c->office->boardItems().back().FromName, "user1");
  }
  const std::int32_t id = reader->office->boardItems().back().ID;
  // The list entry has no body, so the full record is requested by its ID. wait() sees only a
  // signal that arrives while it runs, so nothing may run the event loop between the request and
  // the wait.
  QSignalSpy opened(reader->office.get(), &OfficeServices::boardOpened);
  reader->office->requestBoard(id);
  ASSERT_TRUE(opened.wait(10000));
  const auto full = opened.first().at(0).value<TBoardData>();
  EXPECT_EQ(full.Content, "周三上午十点，全体人员到楼前集合。");

  // A level-1 reader may not delete it: the entry comes back and the refusal is shown.
  reader->office->deleteBoard(full);
  // The entry leaves the local list at once, before the server has answered; the event loop has
  // not run since the call.
  EXPECT_TRUE(reader->office->boardItems().empty());
  // A refusal is concluded from silence once confirmMs, 3000 in the fixture, has passed, so the
  // limit here must stay well above that.
  ASSERT_TRUE(QTest::qWaitFor([&] { return !reader->refusals.isEmpty(); }, 10000));
  EXPECT_EQ(reader->refusals.first(), "公告删除失败：服务器拒绝了该操作！");
  ASSERT_EQ(reader->office->boardItems().size(), 1u);

  // Nor post one (BoardID 0): the missing echo is reported.
  b.Title = "无权发布";
  reader->office->saveBoard(b);
  // The refused deletion is still in the list, so the refused post is the second entry.
  ASSERT_TRUE(QTest::qWaitFor([&] { return reader->refusals.size() == 2; }, 10000));
  EXPECT_EQ(reader->refusals.last(), "公告发布失败：服务器拒绝了该操作！");

  author->office->deleteBoard(full);
  EXPECT_TRUE(author->office->boardItems().empty());
  // The reader did nothing here: the server tells the other clients about the deletion.
  ASSERT_TRUE(QTest::qWaitFor([&] { return reader->office->boardItems().empty(); }, 10000));
  QTest::qWait(3500);  // past the check: no refusal for the author
  EXPECT_TRUE(author->refusals.isEmpty());
  EXPECT_TRUE(author->office->boardItems().empty());
}

namespace {
// Converts the workbook with LibreOffice and returns the lines of the CSV file. Any failure gives
// an empty list, which the caller notices by the number of lines.
QStringList csvOf(const QString& xlsx, const QString& outDir) {
  QProcess p;
  // A profile of its own keeps the run apart from the user's settings and from a LibreOffice that
  // is already open. The filter options ask for comma (44), double quote (34) and UTF-8 (76).
  p.start(QStringLiteral("soffice"), {"--headless", "--norestore", "-env:UserInstallation=file://" + outDir + "/lo",
                                      "--convert-to", "csv:Text - txt - csv (StarCalc):44,34,76", "--outdir", outDir, xlsx});
  if (!p.waitForFinished(180000)) return {};
  // LibreOffice names the result after the input: report.xlsx becomes report.csv in the output
  // folder.
  QFile f(outDir + "/" + QFileInfo(xlsx).completeBaseName() + ".csv");
  if (!f.open(QIODevice::ReadOnly)) return {};
  return QString::fromUtf8(f.readAll()).split("\n", Qt::SkipEmptyParts);
}
}  // namespace

TEST_F(OfficeAgainstServer, WorkItemsCreatedQueriedInEveryScopeAndExported) {
  auto owner = client(2);
  const QDate today = QDate::currentDate();
  const struct {
    const char* title;
    // The types are those workTypeTag returns, so there is no 3. The queries below show who sees
    // which: 0 everybody, 1 the owner alone, 2 and 4 the owner's department and the boss.
    int type;
  } items[] = {{"公开的计划", 0}, {"个人的计划", 1}, {"本部门的计划", 2}, {"上级的计划", 4}};
  for (const auto& it : items) {
    TWorkData w;
    w.Title = it.title;
    w.Content = std::string("内容：") + it.title;
    w.Remark = "说明";
    w.WorkDate = fromQDate(today);
    w.TypeID = it.type;
    // User and department come from the owner's directory entry, since visibility is judged by
    // them.
    w.UserID = owner->me().UserID;
    w.DeptID = owner->me().DeptID;
    w.UserName = owner->me().UserCode;
    owner->office->saveWork(w);
  }
  ASSERT_TRUE(QTest::qWaitFor([&] { return owner->office->workItems().size() == 4; }, 10000));
  EXPECT_TRUE(owner->refusals.isEmpty());

  // Asks for all of user2's items as the given client and returns the titles it gets. Without an
  // answer in 5 seconds the list is empty, which matches none of the expectations below.
  auto titlesSeenBy = [&](OfficeClient& c) {
    QSignalSpy ready(c.office.get(), &OfficeServices::workQueryReady);
    WorkQueryInput in;
    in.title = in.content = in.remark = " ";
    in.userName = "user2";
    c.office->queryWork(buildWorkQuery(in));
    QStringList titles;
    if (!ready.wait(5000)) return titles;
    for (const auto& w : *ready.first().at(0).value<WorkRows>()) titles << QString::fromStdString(w.Title);
    // Sorted by character code, so the expected lists do not depend on the order in which the
    // server sends the rows.
    titles.sort();
    return titles;
  };
  auto boss = client(1);       // level 3: the whole organisation
  auto colleague = client(5);  // level 1, department 2
  auto stranger = client(3);   // level 1, department 3
  EXPECT_EQ(titlesSeenBy(*owner), QStringList({"上级的计划", "个人的计划", "公开的计划", "本部门的计划"}));
  // Even level 3 does not open another user's personal item.
  EXPECT_EQ(titlesSeenBy(*boss), QStringList({"上级的计划", "公开的计划", "本部门的计划"}));
  EXPECT_EQ(titlesSeenBy(*colleague), QStringList({"上级的计划", "公开的计划", "本部门的计划"}));
  EXPECT_EQ(titlesSeenBy(*stranger), QStringList({"公开的计划"}));

  // A date range that excludes today, and a body filter.
  {
    QSignalSpy ready(owner->office.get(), &OfficeServices::workQueryReady);
    WorkQueryInput in;
    in.useDates = true;
    in.from = today.addDays(-30);
    // The range ends yesterday at 23:59:59, while the items are dated today at 0:00, so all four
    // fall outside.
    in.to = today.addDays(-1);
    in.title = in.remark = in.userName = in.content = " ";
    owner->office->queryWork(buildWorkQuery(in));
    EXPECT_FALSE(ready.wait(1500));  // no rows, no window
    in.useDates = false;
    // The filter matches part of a text: the body is "内容：本部门的计划", and only one of the four
    // contains these characters.
    in.content = "本部门";
    owner->office->queryWork(buildWorkQuery(in));
    ASSERT_TRUE(ready.wait(5000));
    EXPECT_EQ(ready.first().at(0).value<WorkRows>()->size(), 1u);
  }

  // Somebody else's item cannot be deleted; the silence is reported.
  TWorkData other;
  // The ID alone identifies the item to delete; the other fields stay unset.
  other.WorkID = owner->office->workItems().front().WorkID;
  colleague->office->deleteWork(other);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !colleague->refusals.isEmpty(); }, 10000));
  EXPECT_EQ(colleague->refusals.first(), "工作日志删除失败：服务器拒绝了该操作！");
  // The same record now succeeds, which shows that the refusal depended on who asked and left the
  // item in place.
  owner->office->deleteWork(other);
  ASSERT_TRUE(QTest::qWaitFor([&] { return owner->office->workItems().size() == 3; }, 10000));

  // The report, as LibreOffice reads it.
  QSignalSpy ready(boss->office.get(), &OfficeServices::workQueryReady);
  WorkQueryInput in;
  in.title = in.content = in.remark = " ";
  in.userName = "user2";
  boss->office->queryWork(buildWorkQuery(in));
  ASSERT_TRUE(ready.wait(5000));
  std::vector<QStringList> rows;
  for (const auto& w : *ready.first().at(0).value<WorkRows>()) rows.push_back(workRowTexts(w));
  // The boss saw three items before and one of them has been deleted. Had it been the personal
  // item, which he never saw, three would remain.
  ASSERT_EQ(rows.size(), 2u);
  const QString xlsx = boss->appDir.filePath("report.xlsx");
  // Written before LibreOffice is looked for, so the export itself is tested on machines without
  // it too.
  ASSERT_TRUE(exportReportXlsx(xlsx, kWorkReportTitle, kWorkReportCaptions, rows));
  if (QStandardPaths::findExecutable("soffice").isEmpty()) MIRELO_MISSING("LibreOffice is not installed");
  const QStringList csv = csvOf(xlsx, boss->appDir.path());
  // One line for the title, one for the captions and two for the items.
  ASSERT_EQ(csv.size(), 4) << csv.join("|").toStdString();
  EXPECT_EQ(csv[0], ",工作日志报表,,,");
  EXPECT_EQ(csv[1], "日期,姓名,标题,内容,说明");
  const QString day = shortDate(today);
  // Compared with the queried rows rather than fixed titles, since the export keeps the order of
  // the query. None of the texts holds an ASCII comma, so the fields come without quotes.
  EXPECT_EQ(csv[2], day + ",user2," + rows[0][2] + "," + rows[0][3] + ",说明");
  EXPECT_EQ(csv[3], day + ",user2," + rows[1][2] + "," + rows[1][3] + ",说明");
}

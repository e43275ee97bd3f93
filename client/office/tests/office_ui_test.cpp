// The office windows offscreen against the real server: what each level is offered, the refusals
// of the forms, and a round through every window with real data (which also takes the
// screenshots: MIRELO_SCREENSHOT_DIR=<source>/docs/screenshots refreshes the published ones).
#include <QDateEdit>
#include <QApplication>
#include <QSignalSpy>
#include <QDir>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTextBrowser>
#include <QToolButton>

#include "client/office/office_text.h"
#include "client/office/ui/office_forms.h"
#include "office_fixture.h"

using namespace mirelo;
using namespace mirelo::client;
using namespace mirelo::client::test;

namespace {

// Saves a picture of the widget as it looks on screen. The environment variable picks the folder,
// and without it the path compiled in as MIRELO_SCREENSHOT_DIR is used.
void screenshot(QWidget* w, const QString& name) {
  QString dir = qEnvironmentVariable("MIRELO_SCREENSHOT_DIR");
  if (dir.isEmpty()) dir = QStringLiteral(MIRELO_SCREENSHOT_DIR);
  QDir().mkpath(dir);
  w->show();
  // Runs the event loop for 50 ms so that pending layout and paint events are handled before the
  // grab.
  QTest::qWait(50);
  w->grab().save(dir + "/" + name);
}

// Answers the picker with a fixed list.
class ScriptedPicker : public RecipientPicker {
 public:
  std::vector<PickedNode> answer;
  int scope = -1, mode = -1;
  // Calls done before returning, so a test can check the form right after the click that opened
  // the picker.
  void pick(QWidget*, int s, int m, std::function<void(bool, const std::vector<PickedNode>&)> done) override {
    scope = s;
    mode = m;
    done(true, answer);
  }
};

// One signed-in client with its windows. Members are destroyed in reverse order, so ui goes before
// the picker, the main widget and the client it refers to.
struct Ui {
  std::unique_ptr<OfficeClient> c;
  QWidget main;
  ScriptedPicker picker;
  std::unique_ptr<OfficeUi> ui;
  QStringList notes;
  explicit Ui(std::unique_ptr<OfficeClient> client) : c(std::move(client)) {
    ui = std::make_unique<OfficeUi>(*c->office, &main, &picker);
    // The default notify and confirm run modal message boxes, which would block a test. Here
    // messages are collected as "caption/text" and questions are answered yes.
    ui->notify = [this](const QString& cap, const QString& t, bool) { notes << cap + "/" + t; };
    ui->confirm = [](QWidget*, const QString&) { return true; };
  }
  ~Ui() {
    // Windows opened by the server's answers have no parent: none may outlive this client.
    QList<QPointer<QDialog>> open;
    // The dialogs are gathered first and deleted afterwards. Deleting one can delete another that
    // is its child; the QPointer is then null and the delete does nothing.
    for (QWidget* w : QApplication::topLevelWidgets())
      if (auto* d = qobject_cast<QDialog*>(w)) open << d;
    for (const auto& d : open) delete d.data();
  }
  template <class W>
  W* last() {
    // Gives null when the last window is gone or is of another type, so tests can poll it until
    // the expected window appears.
    return qobject_cast<W*>(ui->lastWindow.data());
  }
};

// Fills in and sends a board entry through the real form. Reading the record after OkClick works
// because the form closes 100 ms later, from a timer.
TBoardData postBoard(OfficeUi& ui, const QString& title, const QString& who, const QString& body) {
  ui.newBoard();
  auto* f = qobject_cast<TFBoard*>(ui.lastWindow.data());
  EXPECT_NE(f, nullptr);
  if (!f) return {};
  f->EDWho->setText(who);
  f->EDTitle->setText(title);
  f->MemContent->setPlainText(body);
  // Tomorrow's date, which the test later expects in the text of the list entry.
  f->DTHint->setDate(QDate::currentDate().addDays(1));
  f->OkClick();
  return f->record();
}

}  // namespace

TEST_F(OfficeAgainstServer, BoardWindowsOfferWhatEachLevelMayDo) {
  Ui boss(client(1));
  Ui reader(client(2));
  EXPECT_TRUE(boss.ui->canPostBoard());
  EXPECT_FALSE(reader.ui->canPostBoard());

  // An empty title is refused in the window itself.
  boss.ui->newBoard();
  auto* empty = boss.last<TFBoard>();
  ASSERT_NE(empty, nullptr);
  // The field starts with one space, so it has to be cleared to count as empty.
  empty->EDTitle->clear();
  empty->OkClick();
  EXPECT_EQ(empty->windowTitle(), "标题不能为空!!");
  EXPECT_TRUE(boss.c->balloons.contains("错误/标题不能为空!"));
  empty->close();

  // The person responsible comes from the picker; a cancelled pick keeps the choice.
  boss.ui->newBoard();
  auto* f = boss.last<TFBoard>();
  // A department and two persons: the form skips the department and takes the first person, so
  // "User 3" is expected and "User 4" is ignored.
  boss.picker.answer = {{true, 2, "Dept 2"}, {false, 3, "User 3"}, {false, 4, "User 4"}};
  f->WhoClick();
  EXPECT_EQ(f->EDWho->text(), "User 3");
  // The scope handed to the picker is the LevelID of the account, here 3.
  EXPECT_EQ(boss.picker.scope, 3);
  f->close();

  postBoard(*boss.ui, "季度总结会", "User 3", "请各部门负责人于周五前提交本季度工作总结，会议地点：三楼第一会议室。");
  BoardList list(*reader.c->office);
  // The entry was posted by one client and is awaited in the list of the other, so this covers the
  // way through the server.
  ASSERT_TRUE(QTest::qWaitFor([&] { return list.count() == 1; }, 10000));
  EXPECT_TRUE(list.item(0)->text().startsWith("季度总结会(" + shortDate(QDate::currentDate().addDays(1)) +
                                               " 发布人:user1 责任人:User 3)"));

  // Opened by a level-1 reader: nothing to press.
  reader.ui->lastWindow = nullptr;  // the window the server's answer opens, not an earlier one
  // Emits the signal a double click would give. The list then asks the server for the entry, and
  // the window opens when the answer arrives, hence the wait.
  emit list.itemDoubleClicked(list.item(0));
  ASSERT_TRUE(QTest::qWaitFor([&] { return reader.last<TFBoard>() != nullptr; }, 10000));
  auto* seen = reader.last<TFBoard>();
  EXPECT_EQ(seen->MemContent->toPlainText(), "请各部门负责人于周五前提交本季度工作总结，会议地点：三楼第一会议室。");
  EXPECT_TRUE(seen->BtnOk->isHidden());
  EXPECT_TRUE(seen->BtnDelete->isHidden());
  EXPECT_TRUE(seen->BtnFile->isHidden());
  list.resize(420, 160);
  screenshot(&list, "office-board-list.png");
  seen->close();

  // Somebody else's entry for a level-3 account: only "删除".
  TBoardData other;
  // A nonzero ID makes the form treat this as an existing entry, and FromID 2 differs from account
  // 1, so the author's buttons are hidden before level 3 brings back the delete button.
  other.ID = 99;
  other.FromID = 2;
  other.Title = "别人的公告";
  TFBoard asBoss(*boss.ui, other);
  // This form is not shown, so isVisible() would be false for its buttons in either case;
  // isHidden() tells whether a button was hidden explicitly.
  EXPECT_TRUE(asBoss.BtnOk->isHidden());
  EXPECT_FALSE(asBoss.BtnDelete->isHidden());

  BoardList own(*boss.c->office);
  ASSERT_TRUE(QTest::qWaitFor([&] { return own.count() == 1; }, 10000));
  boss.ui->lastWindow = nullptr;  // the posting window may still wait for its deferred deletion
  emit own.itemDoubleClicked(own.item(0));
  ASSERT_TRUE(QTest::qWaitFor([&] { return boss.last<TFBoard>() != nullptr; }, 10000));
  auto* mine = boss.last<TFBoard>();
  EXPECT_FALSE(mine->BtnOk->isHidden());
  screenshot(mine, "office-board.png");
  mine->DeleteClick();
  // The author deletes the entry, and the reader's list must become empty too.
  ASSERT_TRUE(QTest::qWaitFor([&] { return list.count() == 0; }, 10000));
}

TEST_F(OfficeAgainstServer, WorkWindowsSaveQueryAndExport) {
  Ui u(client(4));
  u.ui->newWork();
  auto* f = u.last<TFWork>();
  ASSERT_NE(f, nullptr);
  // A new item comes with a title made from today's date, so the first refusal below concerns the
  // missing content and not the title.
  EXPECT_EQ(f->EDTitle->text(), newWorkTitle(QDate::currentDate()));
  EXPECT_TRUE(f->BtnDelete->isHidden());
  f->OkClick();
  EXPECT_EQ(f->windowTitle(), "请输入内容!!");
  f->MemContent->setPlainText("整理客户回访记录，汇总三月份的满意度调查结果。");
  f->MemRemark->setPlainText("周五前完成");
  // Checking this button sets the record's TypeID to 4, which is verified further down after the
  // item has come back from the server.
  f->RBUpper->setChecked(true);
  screenshot(f, "office-work.png");
  f->OkClick();

  WorkList list(*u.c->office);
  ASSERT_TRUE(QTest::qWaitFor([&] { return list.count() == 1; }, 10000));
  // A second item, and the one from the server keeps its "上级".
  TWorkData second;
  second.Title = "D-准备周会材料";
  second.Content = "整理本周项目进度，准备周会汇报材料。";
  second.Remark = "周一上午";
  second.WorkDate = fromQDate(QDate::currentDate());
  // Saved through the service without a form, to give the list and the query a second row.
  u.c->office->saveWork(second);
  ASSERT_TRUE(QTest::qWaitFor([&] { return list.count() == 2; }, 10000));
  list.resize(420, 160);
  screenshot(&list, "office-work-list.png");
  // The spy is connected after OfficeUi, so by the time it records the signal the window has been
  // created and lastWindow is set.
  QSignalSpy opens(u.c->office.get(), &OfficeServices::workOpened);
  u.ui->lastWindow = nullptr;
  emit list.itemDoubleClicked(list.item(0));
  ASSERT_TRUE(opens.wait(10000));
  auto* opened = u.last<TFWork>();
  // Row 0 has to be the item saved first, the one with "上级" checked.
  EXPECT_TRUE(opened->RBUpper->isChecked());
  EXPECT_EQ(opened->record().TypeID, 4);
  EXPECT_FALSE(opened->BtnDelete->isHidden());
  EXPECT_TRUE(opened->windowTitle().endsWith("工作日志"));
  opened->close();

  u.ui->workQuery();
  auto* q = u.last<TFWorkQuery>();
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(q->DTFrom->date(), QDate::currentDate().addDays(-30));
  EXPECT_EQ(q->EDTitle->text(), " ");
  screenshot(q, "office-work-query.png");
  q->EDName->setText("user4");
  q->QueryClick();
  // No reset of lastWindow is needed here: the query window has another type, so last() stays null
  // until the result window opens.
  ASSERT_TRUE(QTest::qWaitFor([&] { return u.last<TFWorkPint>() != nullptr; }, 10000));
  auto* result = u.last<TFWorkPint>();
  ASSERT_EQ(result->ListView->topLevelItemCount(), 2);
  EXPECT_EQ(result->ListView->topLevelItem(0)->text(1), "user4");
  screenshot(result, "office-work-result.png");
  // Returns the path of the written file, or an empty string if writing failed.
  const QString path = result->ExportClick();
  ASSERT_FALSE(path.isEmpty());
  EXPECT_TRUE(QFile::exists(path));
  EXPECT_TRUE(u.c->opened.contains(path));  // handed to the default program
}

TEST_F(OfficeAgainstServer, NoticeWindowsSendReceiveReplyAndLog) {
  Ui boss(client(1));
  Ui two(client(2));
  // Without SendID there is nothing to send with; "所有人" only for SendID 3.
  two.ui->sendMessage();
  auto* none = two.last<TFSendMsg>();
  ASSERT_NE(none, nullptr);
  EXPECT_TRUE(none->BtnSend->isHidden());
  none->close();
  boss.ui->sendMessage();
  auto* f = boss.last<TFSendMsg>();
  EXPECT_FALSE(f->BtnSend->isHidden());
  EXPECT_FALSE(f->RBAll->isHidden());

  // 17 persons picked: 16 kept, and the limit is said.
  for (int i = 1; i <= 17; ++i) boss.picker.answer.push_back({false, 100 + i, QString("U%1").arg(i)});
  f->PickClick();
  EXPECT_EQ(f->SendTargets.size(), 16u);
  EXPECT_EQ(f->EDReceiver->text().split(",").size(), 16);
  EXPECT_EQ(f->windowTitle(), "人数最多不能超16人");
  EXPECT_TRUE(boss.c->balloons.contains("错误/人数最多不能超16人"));

  f->EDTitle->clear();
  f->SendClick();
  EXPECT_EQ(f->windowTitle(), "请输入主题!");
  f->RBDept->setChecked(true);
  // Switching from persons to departments drops the receivers picked before.
  EXPECT_TRUE(f->EDReceiver->text().isEmpty());
  boss.picker.answer = {{true, 2, "Dept 2"}};
  f->PickClick();
  EXPECT_EQ(f->EDReceiver->text(), "Dept 2");
  // Mode 3 makes the picker offer departments and no persons.
  EXPECT_EQ(boss.picker.mode, 3);
  f->EDTitle->setText("关于五一放假安排的通知");
  // The markup in the body is there to check that the receiver sees it rendered.
  f->MemContent->setPlainText("各位同事：五一劳动节放假时间为5月1日至5月5日，共5天。<b>请提前安排好工作。</b>");
  screenshot(f, "office-send-notice.png");
  f->SendClick();

  // Sets the receiver's heartbeat to 50 ms before waiting for the notice.
  two.c->session->heartbeatTimer().start(50);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !two.c->office->receivedNotices().empty(); }, 10000));
  // showNotices does nothing while no notice has been received, so the wait above must come first.
  two.ui->showNotices();
  auto* info = two.last<TFSysInfo>();
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->GBTitle->title(), "主题:关于五一放假安排的通知");
  EXPECT_EQ(info->EDCode->text(), "User 1");
  EXPECT_TRUE(info->Body->toPlainText().contains("请提前安排好工作。"));
  EXPECT_FALSE(info->Body->toHtml().contains("&lt;b&gt;"));  // rendered, not escaped
  screenshot(info, "office-notice.png");
  info->ReplyClick();
  auto* reply = two.last<TFSendMsg>();
  ASSERT_NE(reply, nullptr);
  // Makes sure that the reply opened a form of its own and that lastWindow moved on from the
  // notice.
  ASSERT_NE(static_cast<QDialog*>(reply), static_cast<QDialog*>(info));
  EXPECT_EQ(reply->SendTargets, std::vector<std::int32_t>{1});
  EXPECT_EQ(reply->EDReceiver->text(), "user1");
  reply->close();
  info->close();
  // Closing the notice window has taken the notice out of the received list.
  EXPECT_TRUE(two.c->office->receivedNotices().empty());

  two.ui->showNoticeLog();
  auto* log = two.last<TplacardFrm>();
  ASSERT_NE(log, nullptr);
  EXPECT_TRUE(log->Browser->toPlainText().contains("关于五一放假安排的通知"));
  screenshot(log, "office-notice-log.png");
  log->ClearClick();
  EXPECT_TRUE(two.notes.contains("提示/公告记录已被删除！"));
  // After clearing, opening the log again gives a message that nothing was found.
  two.ui->showNoticeLog();
  EXPECT_TRUE(two.notes.contains("提示/没有找到任何公告记录！"));
}

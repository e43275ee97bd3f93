// The server's windows offscreen on a real service: the main window's running and stopped looks
// and its refusals, the organisation window's changes (dialogs, refusals, a real drop of an
// account onto a department, deletes), the portal links, and the restart when the organisation
// window closes, seen by a logged-in client. Screenshots go to MIRELO_SCREENSHOT_DIR when set.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDropEvent>
#include <QFontDatabase>
#include <QMimeData>
#include <QTimer>

#include <thread>

#include "server/admin/ui/main_form.h"
#include "server/admin/ui/org_forms.h"
#include "server/core/schema.h"
#include "server/org/loader.h"
#include "server/sessions/network.h"
#include "server/testing/server_process.h"
#include "tools/wireclient/wire_client.h"

using namespace mirelo::server;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Runs the event loop for about ms milliseconds in steps of 10, then once more: the default 50
// gives five rounds and a final pass. Status reports reach the form as queued calls, so its labels
// stay old until the loop has run.
void settle(int ms = 50) {
  for (int i = 0; i < ms / 10; ++i) {
    QApplication::processEvents();
    std::this_thread::sleep_for(10ms);
  }
  QApplication::processEvents();
}

void screenshot(QWidget& w, const char* name) {
  const char* dir = std::getenv("MIRELO_SCREENSHOT_DIR");
  if (!dir) return;
  // Pending layout and paint events are handled first, so the picture does not show a half-updated
  // window.
  settle();
  w.grab().save(QString(dir) + "/" + name);
}

// A demo organisation with Chinese names, through the store the windows use.
void buildDemo(soci::session& s, DbKind kind) {
  OrgStore o(s, kind);
  // A parent is added before its children because its returned id is passed on; 0 makes 总部 the
  // root. The tests count on the totals: five departments, three jobs, and six accounts, three of
  // them directly in 研发部.
  int head = o.addDepartment("总部", 0);
  int dev = o.addDepartment("研发部", head);
  int qa = o.addDepartment("测试组", dev);
  int sales = o.addDepartment("销售部", head);
  o.addDepartment("财务部", head);
  int staff = o.addName(NameKind::Job, "工程师");
  int boss = o.addName(NameKind::Job, "经理");
  o.addName(NameKind::Job, "销售代表");
  int own = o.addName(NameKind::Level, "本部门");
  int all = o.addName(NameKind::Level, "全单位");
  s << "INSERT INTO TSend (SendID,SendName) VALUES (1,'本部门')";
  s << "INSERT INTO TSend (SendID,SendName) VALUES (2,'全单位')";
  // The order of the accounts matters: the list shows the last account first, so liqiang, the last
  // one added to 研发部, leads it. The reconnect test logs in with the password given here.
  struct P { const char* code; const char* name; int dept, job, level; };
  for (P p : {P{"zhangwei", "张伟", dev, boss, all}, P{"wangfang", "王芳", dev, staff, own},
              P{"liqiang", "李强", dev, staff, own}, P{"liuyang", "刘洋", qa, staff, own},
              P{"chenjing", "陈静", sales, boss, all}, P{"zhaolei", "赵磊", sales, staff, own}})
    o.addAccount(p.dept, {p.code, p.name, p.job, p.level, 1, 0, "pass"});
}

// The service as mirelo-server-gui assembles it, on a fresh database.
class AdminWindows : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    db_ = test::TestDatabase::make(GetParam());
    if (!db_) MIRELO_MISSING(GetParam() << " is not available (see scripts/services.sh)");
    {
      // This session is closed at the end of the block, before the service opens its own.
      auto s = openSession(db_->target());
      createTables(*s, db_->target().kind);
      buildDemo(*s, db_->target().kind);
    }
    home_ = fs::temp_directory_path() / test::uniqueName("mirelo_ui_");
    fs::create_directories(home_);
  }
  // gtest also calls this when SetUp stopped early, hence the null checks. The listener holds a
  // raw pointer to the form, so it goes first, and the worker is drained before the form is
  // destroyed. The form's online counter shares the network object, which refers to the service,
  // so the form goes before the service. The log outlives the service, and the home directory is
  // removed last.
  void TearDown() override {
    if (service_) service_->setStatusListener(nullptr);
    if (form_) form_->waitIdle();
    form_.reset();
    if (service_) service_->shutdown();
    service_.reset();
    log_.reset();
    if (!home_.empty()) fs::remove_all(home_);
  }

  // Builds the parts in the order they depend on each other and launches the service last, so that
  // its first status report already finds the form listening. settle() then brings that report
  // into the labels.
  void launch(int port) {
    port_ = port;
    ServiceOptions opt;
    opt.home = home_;
    opt.config.ServerPort = port;
    opt.config.UserInfo.ServerFtp = false;
    opt.target = db_->target();
    opt.bindAddress = "127.0.0.1";
    log_ = std::make_unique<DailyLog>(home_);
    service_ = std::make_unique<ServerService>(opt, *log_);
    service_->setDirectorySource(std::make_shared<OrgDirectory>(org_));
    IniFile ini;
    auto network = std::make_shared<SessionNetwork>(*service_, org_, readSessionSettings(opt.config, ini));
    service_->setNetworkHandler(network);
    // The captured shared pointer keeps the hub alive for as long as the form can ask for the
    // count.
    form_ = std::make_unique<TMainForm>(*service_, [network] { return network->hub().onlineCount(); });
    form_->setQuietMessages(true);
    service_->setStatusListener([f = form_.get()](const ServerStatus& s) { f->statusChanged(s); });
    service_->launch();
    settle();
  }
  // Gives the checks a session of their own, so they read what is in the database and not what a
  // window shows. Each call replaces session_ and closes the one before, so a store from an
  // earlier call must not be used any more.
  std::unique_ptr<OrgStore> store() {
    session_ = openSession(db_->target());
    return std::make_unique<OrgStore>(*session_, db_->target().kind);
  }

  // Declared first and therefore destroyed last, after session_ has closed.
  std::unique_ptr<test::TestDatabase> db_;
  fs::path home_;
  int port_ = 0;
  Organisation org_;
  std::unique_ptr<DailyLog> log_;
  std::unique_ptr<ServerService> service_;
  std::unique_ptr<TMainForm> form_;
  std::unique_ptr<soci::session> session_;
};

TEST_P(AdminWindows, MainWindowLooksAndRefusals) {
  launch(test::freePort());
  TMainForm& f = *form_;
  f.show();
  EXPECT_EQ(f.size(), QSize(360, 350));
  EXPECT_EQ(f.windowTitle(), "Mirelo 服务器(正在监听)");
  EXPECT_EQ(f.LblPort->text(), QString::number(port_));
  EXPECT_EQ(f.LblProt->text(), "UDP/TCP");
  EXPECT_EQ(f.LblDBType->text(), GetParam() == "sqlite" ? "SQLite" : "PostgreSQL");
  EXPECT_EQ(f.LblBranchCount->text(), "5");
  EXPECT_EQ(f.LblEmployeeCount->text(), "6");
  EXPECT_FALSE(f.SBStart->isEnabled());
  EXPECT_TRUE(f.SBStop->isEnabled());
  EXPECT_FALSE(f.Button2->isVisible());
  screenshot(f, "server-main-running.png");

  struct Case { const char* text; const char* message; };
  for (Case c : {Case{"", "请输入自动连接数据库时间间隔！"}, Case{"x1", "自动连接数据库时间间隔必须为数字！"},
                 Case{"0", "自动连接数据库时间间隔必须为大于零数字！"}}) {
    // A refused text makes BTOKClick() return before it stores the interval or minimises the
    // window.
    f.EDConnectInterval->setText(c.text);
    f.BTOKClick();
    EXPECT_EQ(f.lastMessage(), c.message) << c.text;
  }
  // The field still holds the refused 0. Button1Click() puts the configured 1 back and minimises,
  // which is why showNormal() follows.
  f.Button1Click();
  EXPECT_EQ(f.EDConnectInterval->text(), "1");

  f.showNormal();
  f.SBStopClick();
  // After waitIdle() the service has stopped, but its report is still queued for this thread;
  // settle() applies it. In the opposite order the checks could read the old labels.
  f.waitIdle();
  settle();
  EXPECT_EQ(f.windowTitle(), "Mirelo 服务器(已停止监听)");
  EXPECT_EQ(f.LblState->text(), "已停止监听");
  // applyStatus() shows 0 for a stopped service, although the five departments are still stored.
  EXPECT_EQ(f.LblBranchCount->text(), "0");
  EXPECT_TRUE(f.SBStart->isEnabled());
  EXPECT_FALSE(f.SBStop->isEnabled());
  screenshot(f, "server-main-stopped.png");
}

TEST_P(AdminWindows, PortZeroReadsUnsetAndStaysStopped) {
  launch(0);
  EXPECT_EQ(form_->LblPort->text(), "未设定");
  EXPECT_TRUE(form_->SBStart->isEnabled());
}

TEST_P(AdminWindows, OrganisationWindowChangesTheDatabase) {
  launch(test::freePort());
  TFDept w(service_->database());
  w.show();
  QString typed;
  bool accept = true, shot = false;
  // Every dialog gets `typed` in its first field and is accepted (or cancelled).
  w.answer = [&](QDialog& d) {
    if (auto* b = dynamic_cast<TBranchForm*>(&d)) b->EDBranchName->setText(typed);
    if (auto* i = dynamic_cast<TMyInputBoxForm*>(&d)) i->Edit->setText(typed);
    if (auto* e = dynamic_cast<TEmployeeForm*>(&d)) {
      // A read-only login name marks the dialog of an existing account; there only the job is
      // changed.
      if (e->EDLoginName->isReadOnly()) {
        e->CBJob->setCurrentIndex(e->CBJob->findText("经理"));
      } else {
        e->EDLoginName->setText(typed);
        // setText() does not emit this signal, and without it the read-only display name stays
        // empty and 确定 stays disabled.
        emit e->EDLoginName->editingFinished();
        e->EDPassword->setText("pw");
        e->EDConfirmPassword->setText("pw");
      }
      EXPECT_TRUE(e->BTOK->isEnabled());
      if (!e->EDLoginName->isReadOnly() && !shot) {
        shot = true;
        e->setWindowTitle("新建帐号");
        screenshot(*e, "server-account-dialog.png");
      }
    }
    return accept;
  };
  ASSERT_EQ(w.TVBranchs->topLevelItemCount(), 1);
  w.TVBranchs->expandAll();
  w.TVBranchs->setCurrentItem(w.nodeOf(store()->departmentByName("研发部")->id));
  EXPECT_EQ(w.LVUsers->topLevelItemCount(), 3);
  EXPECT_EQ(w.LVUsers->topLevelItem(0)->text(0), "liqiang") << "last account first";
  w.LVUsersColumnClick(1);
  // The comparison goes by code point: 张 is U+5F20, 李 U+674E and 王 U+738B, so 张伟 leads in
  // ascending order.
  EXPECT_EQ(w.LVUsers->topLevelItem(0)->text(1), "张伟");
  screenshot(w, "server-organisation.png");

  // A sub-department, then the same name again.
  typed = "前端组";
  w.NNewBranchClick();
  auto made = store()->departmentByName("前端组");
  ASSERT_TRUE(made);
  EXPECT_EQ(made->parentId, store()->departmentByName("研发部")->id);
  w.NNewBranchClick();
  EXPECT_EQ(w.lastMessage, "部门已经存在!");
  // The quote is swallowed as it is typed.
  w.TVBranchs->setCurrentItem(w.nodeOf(made->id));
  TBranchForm quoteTest("x", "");
  quoteTest.EDBranchName->setText("");
  // setText() does not emit textEdited, so the signal is sent by hand to stand for typing.
  emit quoteTest.EDBranchName->textEdited("O'K");
  EXPECT_EQ(quoteTest.EDBranchName->text(), "OK");

  // A new account in it; a duplicate login name.
  typed = "sunli";
  w.NNewEmployeeClick();
  ASSERT_TRUE(store()->account("sunli"));
  EXPECT_EQ(store()->account("sunli")->userName, "sunli");
  EXPECT_EQ(w.LVUsers->topLevelItem(0)->text(0), "sunli");
  typed = "zhangwei";
  w.NNewEmployeeClick();
  EXPECT_EQ(w.lastMessage, "用户 zhangwei 已存在！");

  // Properties: empty password fields leave the password.
  w.LVUsers->setCurrentItem(w.LVUsers->topLevelItem(0));
  w.NEditEmployeeClick();
  EXPECT_EQ(store()->account("sunli")->jobLevel, "经理/本部门");

  // Drop the account on 销售部 (a real drop event on the tree).
  auto* target = w.nodeOf(store()->departmentByName("销售部")->id);
  settle();  // the view lays its rows out later
  QRect r = w.TVBranchs->visualItemRect(target);
  // A row that is collapsed or scrolled out of view would make the events below miss their target.
  ASSERT_EQ(w.TVBranchs->itemAt(r.center()), target) << r.x() << "," << r.y() << " " << r.width();
  auto* mime = new QMimeData;
  mime->setData(kAccountMime, "sunli");
  // Enter, move and drop, as a drag delivers them (the drop goes only to the widget that took
  // the enter).
  QDragEnterEvent enter(r.center(), Qt::MoveAction, mime, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(w.TVBranchs->viewport(), &enter);
  QDragMoveEvent move(r.center(), Qt::MoveAction, mime, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(w.TVBranchs->viewport(), &move);
  EXPECT_TRUE(move.isAccepted());
  QDropEvent drop(QPointF(r.center()), Qt::MoveAction, mime, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(w.TVBranchs->viewport(), &drop);
  // The events only borrow the mime data, so it is freed here after the drop.
  delete mime;
  EXPECT_EQ(store()->account("sunli")->deptId, store()->departmentByName("销售部")->id);
  // 前端组 is still the selected department, and sunli no longer belongs to it.
  EXPECT_EQ(w.LVUsers->findItems("sunli", Qt::MatchExactly).size(), 0) << "the row leaves the list";

  // Jobs: a duplicate, and one in use.
  w.PageControl1->setCurrentIndex(1);
  typed = "经理";
  w.NNewJobOrLevelClick();
  EXPECT_EQ(w.lastMessage, "职位：经理 已存在！");
  w.LVJobs->setCurrentItem(w.LVJobs->findItems("经理", Qt::MatchExactly).value(0));
  w.NDelJobOrLevelClick();
  // 张伟, 陈静 and sunli hold this job. The refusal replaces the question that confirm() had left in
  // lastMessage.
  EXPECT_EQ(w.lastMessage, "删除失败,可能这个已经在使用了");
  EXPECT_EQ(w.LVJobs->topLevelItemCount(), 3);

  // Delete 研发部: 测试组 and 前端组 go, with their four accounts.
  w.PageControl1->setCurrentIndex(0);
  w.TVBranchs->expandAll();
  // Going back to page 0 rebuilt the tree, so nodes fetched earlier are gone and this one is
  // looked up again.
  w.TVBranchs->setCurrentItem(w.nodeOf(store()->departmentByName("研发部")->id));
  w.NDelBranchClick();
  // The question is still the last message, so no refusal or error came after it.
  EXPECT_EQ(w.lastMessage, "其下的子部门和帐号也会被一并删除，确定要删除选中的部门吗？");
  EXPECT_FALSE(store()->departmentByName("测试组"));
  EXPECT_FALSE(store()->departmentByName("前端组"));
  // Six demo accounts and sunli make seven; the four in 研发部 and 测试组 are deleted, and sunli stays
  // because it was moved to 销售部.
  EXPECT_EQ(store()->accounts().size(), 3u);
  EXPECT_EQ(w.nodeOf(made->id), nullptr);

  // Portal links: a duplicate address is refused.
  TFset links(service_->database());
  links.answer = [&](QDialog& d) {
    static_cast<TFUrl&>(d).eUrl->setText("http://portal/bbs");
    static_cast<TFUrl&>(d).eUrlName->setText("论坛");
    return true;
  };
  links.NNewEmployee2Click();
  links.NNewEmployee2Click();
  EXPECT_EQ(links.lastMessage, "用户 http://portal/bbs 已存在！");
  EXPECT_EQ(links.LVUsers->topLevelItemCount(), 1);
}

TEST_P(AdminWindows, ClosingTheOrganisationWindowReconnectsClients) {
  launch(test::freePort());
  mirelo::testing::WireClient c;
  ASSERT_TRUE(c.connect("127.0.0.1", port_));
  auto first = c.login("zhangwei", "pass");
  ASSERT_TRUE(first.complete);

  // The window is modal: add a department while it is open, then close it.
  QTimer::singleShot(100, [&] {
    // This runs in the nested event loop of exec(), since Button4Click() does not return until the
    // window is closed.
    auto* w = dynamic_cast<TFDept*>(QApplication::activeModalWidget());
    ASSERT_NE(w, nullptr);
    // The department is written past the window, so clients can get it only if the restart reads
    // the organisation again.
    store()->addDepartment("新部门", 0);
    w->close();
  });
  form_->Button4Click();
  form_->waitIdle();
  EXPECT_TRUE(c.waitClosed(20s));

  mirelo::testing::WireClient again;
  ASSERT_TRUE(again.connect("127.0.0.1", port_));
  auto second = again.login("zhangwei", "pass");
  ASSERT_TRUE(second.complete);
  EXPECT_EQ(second.depts.size(), first.depts.size() + 1);
  EXPECT_FALSE(again.waitClosed(2s)) << "disconnected once";
}

// The parameter is also the test's name suffix, so it may hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Kinds, AdminWindows, ::testing::Values("sqlite", "postgresql"),
                         [](const auto& info) { return info.param; });

}  // namespace

int main(int argc, char** argv) {
  // Windows are tested offscreen (also while ctest lists the tests).
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  // The platform variable is set before this line because the constructor loads the platform
  // plugin, and no widget may be created before the application object exists.
  QApplication app(argc, argv);
  if (QFontDatabase::families().contains("WenQuanYi Micro Hei")) app.setFont(QFont("WenQuanYi Micro Hei", 10));
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

// Pictures of the main window for the documentation, offscreen, against the fake server with a
// demo organisation of 5 departments and 30 accounts: the three views of the contact tree, a
// popup, and the recipient picker. Written into the build tree, or into MIRELO_SCREENSHOT_DIR
// (<source>/docs/screenshots refreshes the published ones).
#include <gtest/gtest.h>

#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QApplication>
#include "protocol/datetime.h"
#include <QSettings>
#include <QTemporaryDir>
#include <QTreeView>
#include <QTest>

#include "client/app/login_panel.h"
#include "client/app/main_window.h"
#include "client/app/msg_form.h"
#include "client/contacts/contact_tree.h"
#include "client/contacts/ui/contact_tree_view.h"
#include "client/contacts/ui/sel_user_form.h"
#include "client/testing/fake_server.h"

using namespace mirelo;
using namespace mirelo::client;
using mirelo::client::testing::FakeServer;

namespace {

// The environment variable wins over the compiled-in default, and an empty variable counts as
// unset. The folder is made on each call, with its missing parents, so a picture can be written
// into a path that does not exist yet.
QString shotDir() {
  QString dir = qEnvironmentVariable("MIRELO_SCREENSHOT_DIR");
  if (dir.isEmpty()) dir = QStringLiteral(MIRELO_SCREENSHOT_DIR);
  QDir().mkpath(dir);
  return dir;
}

// Renders the widget through grab(), which needs no visible screen. The ASSERT macros return from
// this helper only, so after a failed picture the test still goes on to the next one.
void save(QWidget* w, const QString& name) {
  const QImage shot = w->grab().toImage();
  ASSERT_FALSE(shot.isNull());
  ASSERT_TRUE(shot.save(shotDir() + "/" + name)) << name.toStdString();
}

// 5 departments, 30 accounts; eight colleagues online with different presence texts.
void demoOrganisation(FakeServer& s) {
  // The first number of each row is what the dept column of the people table below refers to, so
  // the two lists must be changed together.
  s.depts() = {{1, 0, "总经理办公室"}, {2, 1, "研发中心"}, {3, 1, "市场部"}, {4, 1, "财务部"}, {5, 2, "测试组"}};
  struct P {
    const char* code;
    const char* name;
    int dept;
    const char* state;
    const char* job;
  };
  const P people[] = {
      {"wangjun", "王军", 1, "联机", "总经理"},        {"lihua", "李华", 1, "参加会议", "副总经理"},
      {"zhaomin", "赵敏", 1, "断开", "行政助理"},      {"zhangwei", "张伟", 2, "联机", "研发总监"},
      {"liuyang", "刘洋", 2, "忙碌", "高级工程师"},    {"chenjing", "陈静", 2, "离开", "工程师"},
      {"yangfan", "杨帆", 2, "断开", "工程师"},        {"huanglei", "黄磊", 2, "断开", "工程师"},
      {"zhoujie", "周杰", 2, "马上回来", "工程师"},    {"wuqiang", "吴强", 2, "断开", "架构师"},
      {"xuli", "徐丽", 2, "断开", "工程师"},           {"sunpeng", "孙鹏", 5, "接听电话", "测试主管"},
      {"mayan", "马燕", 5, "断开", "测试工程师"},      {"zhuting", "朱婷", 5, "断开", "测试工程师"},
      {"hujun", "胡军", 5, "断开", "测试工程师"},      {"guoxin", "郭欣", 3, "外出就餐", "市场经理"},
      {"heyu", "何雨", 3, "断开", "市场专员"},         {"gaofeng", "高峰", 3, "联机", "销售代表"},
      {"linna", "林娜", 3, "断开", "市场专员"},        {"luobin", "罗斌", 3, "断开", "销售代表"},
      {"liangchen", "梁晨", 3, "出差中", "销售代表"},  {"songjia", "宋佳", 3, "断开", "市场专员"},
      {"zhengkai", "郑凯", 4, "断开", "财务经理"},     {"xieyun", "谢云", 4, "联机", "会计"},
      {"hanmei", "韩梅", 4, "断开", "出纳"},           {"tangning", "唐宁", 4, "断开", "会计"},
      {"fengxue", "冯雪", 1, "断开", "前台"},          {"dengchao", "邓超", 2, "断开", "实习生"},
      {"caoli", "曹丽", 5, "断开", "实习生"},          {"pengyu", "彭宇", 4, "断开", "审计"},
  };
  s.accounts().clear();
  // IDs follow the order of the table, starting at 1: wangjun gets 1, zhangwei 4, xieyun 24. The
  // group entries written by the test depend on these numbers, so a person inserted in the middle
  // shifts them.
  int id = 1;
  for (const P& p : people) s.accounts().push_back({id++, p.code, p.name, "pass", p.dept, p.state, p.job});
}

}  // namespace

TEST(Screenshots, MainWindowViewsPopupAndPicker) {
  QTemporaryDir dir;
  // Set before the window exists, so that whatever looks up the configuration folder finds the
  // temporary one and not that of the person running the test.
  qputenv("XDG_CONFIG_HOME", dir.filePath("config").toUtf8());
  FakeServer server(0);
  demoOrganisation(server);
  // The server must be listening before its port is written into the settings below.
  ASSERT_TRUE(server.listen());
  const QString ini = dir.filePath("settings.ini");
  {
    // The inner scope matters: the QSettings destructor writes the pending values to the file, so
    // the window opened afterwards finds them complete.
    QSettings s(ini, QSettings::IniFormat);
    s.setValue("Login/HostName", "127.0.0.1");
    s.setValue("Login/ServerPort", QString::number(server.port()));
    // A group of the user's own besides "本部门".
    s.setValue(QString("zhangwei/Group/%1/%2").arg("项目组").arg(2), "lihua");
    // The last part of the key is the account's ID from demoOrganisation and the value its code: 2
    // is lihua, 16 guoxin and 24 xieyun.
    s.setValue(QString("zhangwei/Group/%1/%2").arg("项目组").arg(16), "guoxin");
    s.setValue(QString("zhangwei/Group/%1/%2").arg("项目组").arg(24), "xieyun");
  }
  TFMain w(ClientOptions{dir.path(), ini, false});
  // Drops whatever the window would report through notify, and is set before the login so that
  // nothing gets past it.
  w.notify = [](const QString&, const QString&) {};
  w.ActiveFormCreate();
  w.resize(416, 640);
  w.loginPanel()->EDUserName->setText("zhangwei");
  w.loginPanel()->EDPassword->setText("pass");
  w.LoginClick();
  ASSERT_TRUE(QTest::qWaitFor([&] { return w.session().loggedIn(); }, 5000));
  // Being logged in is only a state; this extra turn of the event loop lets the pending updates
  // and repaints run before the first picture.
  QTest::qWait(100);

  struct View {
    QAction* item;
    const char* file;
  };
  for (const View& v : {View{w.MTree, "main-tree.png"}, View{w.MOnOrOff, "main-online.png"},
                        View{w.MGroup, "main-group.png"}}) {
    v.item->trigger();
    QTest::qWait(100);
    save(&w, v.file);
  }
  w.MTree->trigger();

  w.msgForm()->ShowPopup("系统信息", "刘洋 刚刚上线", 5, 1);
  QTest::qWait(50);
  save(w.msgForm(), "popup.png");
  w.msgForm()->closePopup();

  // Declared after the window, which is also its parent, so it is destroyed first. The other way
  // round, the window would delete an object that lives on the stack.
  TSelUserForm picker(w.directory(), &w.store(), "zhangwei", &w);
  picker.PickMode = kPickEverything;
  picker.PickScope = kScopeOrganisation;
  picker.show();
  QTest::qWait(100);
  // expandAll opens the rows that exist at that moment, so it comes after the form was shown and
  // the event loop has run.
  for (QTreeView* t : picker.findChildren<QTreeView*>()) t->expandAll();
  QTest::qWait(50);
  save(&picker, "picker.png");
}

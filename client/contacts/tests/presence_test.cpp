// Presence texts at their byte limits, the own-state fitting rule, and the presence controller's
// alerts and automatic presence against the small stand-in server.
#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTest>

#include "client/contacts/contact_tree.h"
#include "client/contacts/presence.h"
#include "client/core/client_session.h"
#include "client/testing/fake_server.h"
#include "fixture.h"
#include "protocol/text.h"

using namespace mirelo;
using namespace mirelo::client;

namespace {

QString chars(int n, const char* ch = "汉") {
  QString s;
  for (int i = 0; i < n; ++i) s += QString::fromUtf8(ch);
  return s;
}

std::size_t gbkBytes(const QString& s) { return utf8ToGbk(s.toStdString()).size(); }

TEST(PresenceRules, NodeTextKeepsItsByteLimits) {
  struct Case {
    QString name;
    const char* state;
    QString expected;
  } cases[] = {
      {"张三", "联机", "张三"},
      {"张三", "显示为脱机", "张三"},
      {"张三", "去吃饭了", "张三"},
      {"张三", "接听电话", "张三（接听电话）"},
      // 20 characters are 40 bytes: the opening bracket just fits (42).
      {chars(20), "忙碌", chars(20) + "（忙碌）"},
      // 21 characters (42 bytes) leave no room for the bracket; state and closing bracket follow.
      {chars(21), "忙碌", chars(21) + "忙碌）"},
      // An odd byte before the name: the bracket would be split, so it is dropped whole.
      {"a" + chars(20), "离开", "a" + chars(20) + "离开）"},
  };
  for (const Case& c : cases) {
    TEmployeeInfo e;
    e.UserName = c.name.toStdString();
    e.StateText = c.state;
    EXPECT_EQ(contactNodeText(e), c.expected) << c.name.toStdString() << c.state;
    EXPECT_LE(gbkBytes(contactNodeText(e)), 64u);
  }
  // Name of 40 bytes with the longest state (20 bytes): 42 + 20 = 62, + "）" = 64, nothing cut.
  EXPECT_EQ(bracketedText(chars(20).toStdString(), chars(10, "忙").toStdString()),
            (chars(20) + "（" + chars(10, "忙") + "）").toStdString());
  EXPECT_EQ(gbkBytes(QString::fromStdString(bracketedText(chars(20).toStdString(), chars(10, "忙").toStdString()))), 64u);
}

TEST(PresenceRules, OwnStateShortensTheNameUntilItFits) {
  struct Case {
    QString name;
    int width;  // characters the label shows
    QString expected;
  } cases[] = {
      {"欧阳明日天下第一", 100, "欧阳明日天下第一（离开）"},
      {"欧阳明日天下第一", 12, "欧阳明日天下第一（离开）"},
      {"欧阳明日天下第一", 11, "欧阳明 ...（离开）"},
      {"欧阳明日天下第一", 9, "欧 ...（离开）"},
      {"欧阳明日天下第一", 3, "欧 ...（离开）"},  // never the whole name
      // One byte off "Li明日" would split 日: it goes whole, and so on down to "L".
      {"Li明日", 7, "L ...（离开）"},
  };
  for (const Case& c : cases) {
    TEmployeeInfo e;
    e.UserName = c.name.toStdString();
    e.StateText = "离开";
    EXPECT_EQ(fitOwnStateText(e, [&](const QString& t) { return t.size() <= c.width; }), c.expected)
        << c.name.toStdString() << " " << c.width;
  }
  EXPECT_EQ(ownStateMenuIndex("联机"), 0);
  EXPECT_EQ(ownStateMenuIndex("显示为脱机"), 7);
  EXPECT_EQ(ownStateMenuIndex("在楼下"), 8);
  EXPECT_EQ(ownStateMenuIndex("断开"), -1);
  // Alert texts: 49 bytes at most, whole characters.
  EXPECT_EQ(cameOnlineText(chars(20).toStdString()), chars(20) + " 刚刚上线");
  EXPECT_EQ(wentOfflineText(("a" + chars(20)).toStdString()), "a" + chars(20) + " 刚刚离");
}

// A desktop the test sets by hand.
struct FakeDesktop : DesktopProbe {
  std::optional<std::int64_t> idle = 0;
  std::optional<bool> fullScreen = false;
  std::optional<std::int64_t> inputIdleMs() override { return idle; }
  std::optional<QPoint> cursorPos() override { return std::nullopt; }
  std::optional<bool> foregroundFullScreen() override { return fullScreen; }
};

struct Alert {
  QString title, text, sound;
  std::int32_t user;
  int mode;
};

struct Controller : ::testing::Test {
  client::testing::FakeServer server{3};
  TClientSettings s;
  Directory directory;
  std::unique_ptr<ClientSession> session;
  std::unique_ptr<PresenceController> presence;
  ContactTreeModel tree{directory};
  FakeDesktop* desktop = nullptr;
  std::int64_t sinceLogin = 0;
  std::vector<Alert> alerts;
  int ownChanges = 0;

  void SetUp() override {
    // user1..user3 (用户1..用户3, password "pass", "断开"), all in one department. The presence
    // changes the client sends are kept, not echoed: the tests send the server's answers.
    for (auto& a : server.accounts()) a.dept = 1;
    server.depts() = {{1, 0, "总部"}};
    server.echoStates = false;
    ASSERT_TRUE(server.listen());
    s.HostName = s.HostAddress = "127.0.0.1";
    s.ServerPort = server.port();
    s.UserName = "user1";
    s.Password = "pass";
    s.Hint = true;
    session = std::make_unique<ClientSession>(s);
    directory.attach(*session);
    auto probe = std::make_unique<FakeDesktop>();
    desktop = probe.get();
    presence = std::make_unique<PresenceController>(*session, directory, nullptr, std::move(probe));
    presence->setMainTree(&tree);
    presence->setSinceLogin([this] { return sinceLogin; });
    QObject::connect(presence.get(), &PresenceController::alert,
                     [this](const QString& t, const QString& x, const QString& snd, std::int32_t u, int m) {
                       alerts.push_back({t, x, snd, u, m});
                     });
    QObject::connect(presence.get(), &PresenceController::ownStateChanged, [this] { ++ownChanges; });
    session->ConnectAndLogin();
    ASSERT_TRUE(QTest::qWaitFor([&] { return session->loggedIn(); }, 5000));
    tree.BuildContactTree(ViewStyle::OnOrOff);
  }
  void TearDown() override { session->MDisconnectClick(); }
  void notice(std::int32_t id, const char* text, std::uint8_t flag = 0) {
    server.broadcast(buildMessage(cmdUserState, TStateInfo{id, text, false, true, flag}));
    ASSERT_TRUE(QTest::qWaitFor([&] { return directory.FindAccount(id)->StateText == text; }, 3000));
  }
};

TEST_F(Controller, AlertsOnlyAfterTenSecondsAndOnlyBetweenOfflineAndOnline) {
  sinceLogin = PresenceController::kAlertQuietMs;  // not more than 10 s yet
  notice(2, "联机");
  EXPECT_TRUE(alerts.empty());
  EXPECT_EQ(tree.accountIndexes(2)[0].parent(), tree.onlineRoot());

  sinceLogin = PresenceController::kAlertQuietMs + 1;
  notice(2, "离开");        // online-like to online-like
  notice(2, "显示为脱机");  // gone
  notice(3, "忙碌");        // came
  notice(1, "断开");        // the own account never alerts
  ASSERT_EQ(alerts.size(), 2u);
  EXPECT_EQ(alerts[0].title, "系统信息");
  EXPECT_EQ(alerts[0].text, "用户2 刚刚离线");
  EXPECT_EQ(alerts[0].sound, "out.wav");
  EXPECT_EQ(alerts[0].user, 2);
  EXPECT_EQ(alerts[0].mode, 1);
  EXPECT_EQ(alerts[1].text, "用户3 刚刚上线");
  EXPECT_EQ(alerts[1].sound, "in.wav");

  s.Hint = false;  // "消息提示" off
  notice(3, "断开");
  EXPECT_EQ(alerts.size(), 2u);
  // Unknown users change nothing.
  server.broadcast(buildMessage(cmdUserState, TStateInfo{99, "联机", false, false, 0}));
  notice(3, "联机");  // behind it on the same connection: by its arrival the unknown one was handled
  EXPECT_EQ(alerts.size(), 2u);
}

TEST_F(Controller, OwnEchoSetsTheAutomaticFlagAndRenamesReachTheTree) {
  notice(1, "离开", 1);
  EXPECT_TRUE(presence->AutoStateFlag());
  EXPECT_GE(ownChanges, 1);
  notice(1, "联机", 0);
  EXPECT_FALSE(presence->AutoStateFlag());
  server.broadcast(buildMessage(cmdUserRenamed, TUserRenamed{3, "新名字"}));
  ASSERT_TRUE(QTest::qWaitFor([&] { return tree.accountIndexes(3)[0].data().toString() == "新名字"; }, 3000));
}

TEST_F(Controller, SendStateChangeWritesTheRecordAndWaitsForTheEcho) {
  s.HasVideoDevice = true;
  ASSERT_TRUE(presence->SendStateChange("一个很长的状态说明文字超过二十个字节", true));
  ASSERT_TRUE(QTest::qWaitFor([&] { return !server.states.empty(); }, 3000));
  const TStateInfo& sent = server.states.back();
  EXPECT_EQ(sent.UserID, 1);
  EXPECT_EQ(sent.StateText, "一个很长的状态说明文");  // 20 bytes, whole characters
  EXPECT_TRUE(sent.HasVideoDevice);
  EXPECT_EQ(sent.StateFlag, 1);
  EXPECT_TRUE(presence->AutoStateFlag());
  EXPECT_EQ(directory.MyAccount()->StateText, "联机");  // unchanged until the server echoes it
  // A device change sends the own state again, with the new camera state and no automatic flag.
  presence->devicesChanged(true, false);
  ASSERT_TRUE(QTest::qWaitFor([&] { return server.states.size() == 2; }, 3000));
  EXPECT_EQ(server.states.back().StateText, "联机");
  EXPECT_FALSE(server.states.back().HasVideoDevice);
  EXPECT_EQ(server.states.back().StateFlag, 0);
}

TEST_F(Controller, TheIdleTimerRunsFromLoginToLogout) {
  EXPECT_TRUE(presence->idleTimer().isActive());
  presence->MAutoLeaveClick();
  presence->MAutoBusyClick();
  EXPECT_FALSE(presence->autoLeave());
  EXPECT_FALSE(presence->autoBusy());
  // With both options off, nothing is sent however long the user is away.
  desktop->idle = PresenceController::kIdleAwayMs + 1000;
  desktop->fullScreen = true;
  presence->STimerTimer();
  EXPECT_EQ(presence->idleMs(), PresenceController::kIdleAwayMs + 1000);
  EXPECT_FALSE(presence->AutoStateFlag());
  session->MDisconnectClick();
  EXPECT_FALSE(presence->idleTimer().isActive());
}

}  // namespace

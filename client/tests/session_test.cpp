/*
 * Drives a ClientSession through login, heartbeat, refusal, loss of the server and reconnection,
 * against a fake server on loopback. The fixture joins settings, session and directory and records
 * the balloons. A test sets switches on the server or changes the shared settings, starts a login,
 * and then runs the event loop until a state, a balloon or a record kept by the server shows the
 * outcome. Timings are cut to milliseconds so that time-outs and watchdogs expire within a test.
 * The dispatcher, which maps message codes to sizes and handlers, is also checked alone without a
 * connection.
 */
#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTest>
#include <thread>

#include "client/contacts/directory.h"
#include "client/core/client_session.h"
#include "client/testing/fake_server.h"

using namespace mirelo;
using namespace mirelo::client;
using mirelo::client::testing::FakeServer;

namespace {

struct Balloon {
  QString title, text;
};

// The session reads s at each login, so tests change the password, port or proxy there without
// building a new session. A test that replaces the server with one on another port must also
// update s.ServerPort.
struct SessionFixture : ::testing::Test {
  std::unique_ptr<FakeServer> server = std::make_unique<FakeServer>(3);
  TClientSettings s;
  Directory directory;
  std::unique_ptr<ClientSession> session;
  std::vector<Balloon> balloons;

  void SetUp() override {
    ASSERT_TRUE(server->listen());
    s.HostName = s.HostAddress = "127.0.0.1";
    s.ServerPort = server->port();
    s.UserName = "user1";
    s.Password = "pass";
    s.AutoConnectInterval = 1;
    s.MachineId = "abc";
    session = std::make_unique<ClientSession>(s);
    directory.attach(*session);
    // In order: heartbeat interval, time allowed for the answer to a login, time allowed for one
    // connection attempt (all in milliseconds), and the number of attempts.
    session->setTimings({100, 3000, 2000, 3});
    QObject::connect(session.get(), &ClientSession::balloon,
                     [this](const QString& t, const QString& x, int, bool) { balloons.push_back({t, x}); });
  }
  // Returns at once when the session is already logged in. To see a new login after a loss, wait
  // for loggedOut() first.
  bool loggedIn(int ms = 5000) {
    return QTest::qWaitFor([&] { return session->loggedIn(); }, ms);
  }
  bool loggedOut(int ms = 5000) {
    return QTest::qWaitFor([&] { return session->state() == ClientSession::State::LoggedOut; }, ms);
  }
  // Title and text joined by a slash, or an empty string while nothing has been shown.
  QString lastBalloon() const { return balloons.empty() ? QString() : balloons.back().title + "/" + balloons.back().text; }
};

}  // namespace

TEST_F(SessionFixture, LoginFillsTheDirectoryAndBeats) {
  session->ConnectAndLogin();
  // Checked before the event loop runs again, while the attempt is still under way: the same
  // button now cancels.
  EXPECT_EQ(session->connectCaption(), kCancelCaption);
  ASSERT_TRUE(loggedIn());
  ASSERT_EQ(server->logins.size(), 1u);
  const TLoginInfo& li = server->logins[0];
  EXPECT_EQ(li.UserCode, "user1");
  EXPECT_EQ(li.Password, "pass");
  EXPECT_EQ(li.StateText, "联机");
  EXPECT_EQ(li.MachineId, "abc");
  EXPECT_EQ(li.Version, 30);
  EXPECT_NE(li.LocalPort, 0);
  EXPECT_EQ(directory.depts().size(), 2u);
  EXPECT_EQ(directory.accounts().size(), 3u);
  ASSERT_NE(directory.MyAccount(), nullptr);
  EXPECT_EQ(directory.MyAccount()->UserID, 1);
  EXPECT_EQ(session->ftp().portalUrl, "http://portal.example/");
  EXPECT_TRUE(session->ftp().enabled);
  EXPECT_EQ(session->ftp().host, "127.0.0.1");  // no host of its own: the server's
  EXPECT_EQ(session->ftp().port, 9414);
  EXPECT_EQ(session->ftp().user, "ftpuser");
  EXPECT_EQ(session->ftp().path, "/FILES");
  EXPECT_EQ(lastBalloon(), QString("登录成功/您好：用户1\n您已登录至 Mirelo客户端(企业版) 服务器！"));
  EXPECT_EQ(session->connectCaption(), kConnectCaption);
  EXPECT_FALSE(session->autoConnectTimer().isActive());

  // Heartbeats carry the own ListIndex and their answers keep the watchdog quiet.
  ASSERT_TRUE(QTest::qWaitFor([&] { return server->heartbeats.size() >= 8; }, 5000));
  // The index counts from 0, while the UserID of the same account is 1.
  EXPECT_EQ(server->heartbeats[0].ListIndex, 0);
  // Eight beats last longer than the five unanswered intervals the watchdog allows, so a session
  // that is still logged in shows that the answers were counted.
  EXPECT_TRUE(session->loggedIn());
}

TEST_F(SessionFixture, RefusedLoginsAndTheReconnectionRule) {
  s.Password = "wrong";
  session->ConnectAndLogin();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !balloons.empty(); }, 5000));
  EXPECT_EQ(lastBalloon(), QString("登录失败/请检查用户名和密码！"));
  EXPECT_EQ(session->state(), ClientSession::State::LoggedOut);
  // Refused credentials leave the reconnection off, in contrast to the stopped server further
  // down, where the timer is armed.
  EXPECT_FALSE(session->autoConnectTimer().isActive());

  // The FTP host: its own when named, the server's when the service runs there.
  s.Password = "pass";
  server->ftpHost = "files.example";
  session->ConnectAndLogin();
  ASSERT_TRUE(QTest::qWaitFor([&] { return session->loggedIn(); }, 5000));
  EXPECT_EQ(session->ftp().host, "files.example");
  session->MDisconnectClick();
  // ftpHost still names files.example here, so this shows that the flag wins over the named host.
  server->ftpOnServerHost = true;
  session->ConnectAndLogin();
  ASSERT_TRUE(QTest::qWaitFor([&] { return session->loggedIn(); }, 5000));
  EXPECT_EQ(session->ftp().host, "127.0.0.1");
  session->MDisconnectClick();

  // A stopped server is retried every interval until it lets the user in.
  s.Password = "pass";
  server->refuseWith = "服务器已停止！";
  // Emptied first, so that the wait below ends with the new message and not with one from the
  // earlier logins.
  balloons.clear();
  session->ConnectAndLogin();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !balloons.empty(); }, 5000));
  EXPECT_EQ(lastBalloon(), QString("登录失败/服务器已停止！"));
  EXPECT_TRUE(session->autoConnectTimer().isActive());
  // From here on the timer alone brings the login; the test does not connect again.
  server->refuseWith.clear();
  ASSERT_TRUE(loggedIn(5000));
  // One login with the wrong password, two for the FTP host, at least one refused by the stopped
  // server and the accepted one make five. More are possible, since the refused one may be
  // repeated before the server gives in.
  EXPECT_GE(server->logins.size(), 5u);
}

TEST_F(SessionFixture, WatchdogLogsOutWithoutHeartbeatAnswersAndReconnects) {
  // Only heartbeats go unanswered; the login itself still succeeds, so what ends the session is
  // the watchdog.
  server->answerHeartbeats = false;
  session->ConnectAndLogin();
  ASSERT_TRUE(loggedIn());
  // Five heartbeat intervals (100 ms here) without an answer end the session.
  ASSERT_TRUE(loggedOut(3000));
  EXPECT_GE(server->heartbeats.size(), 4u);  // the last may still be in flight
  EXPECT_TRUE(session->autoConnectTimer().isActive());
  // Switched back before the automatic login, or the new session would run into the watchdog as
  // well.
  server->answerHeartbeats = true;
  EXPECT_TRUE(loggedIn(5000));
}

TEST_F(SessionFixture, ServerRestartReconnectsButExplicitLogoutDoesNot) {
  session->ConnectAndLogin();
  ASSERT_TRUE(loggedIn());
  // Remembered because the session will knock on this port again, so the replacement server must
  // listen there.
  const quint16 port = server->port();
  const std::size_t shown = balloons.size();
  server->stop();
  ASSERT_TRUE(loggedOut(3000));
  EXPECT_EQ(balloons.size(), shown);  // a connection closed by the server raises no message
  EXPECT_TRUE(directory.accounts().empty());
  EXPECT_EQ(directory.MyAccount(), nullptr);
  // A new object starts with an empty list of logins, which is why the count at the end is exactly
  // one: the reconnection and nothing after the explicit logout.
  server = std::make_unique<FakeServer>(3);
  ASSERT_TRUE(server->listen(port));
  ASSERT_TRUE(loggedIn(6000));

  session->MDisconnectClick();
  EXPECT_EQ(session->state(), ClientSession::State::LoggedOut);
  EXPECT_FALSE(session->autoConnectTimer().isActive());
  // Long enough for a reconnection with the interval of 1 to have shown up, had the logout left
  // the timer running.
  QTest::qWait(1500);
  EXPECT_EQ(server->logins.size(), 1u);
}

TEST_F(SessionFixture, AttemptsTimeOutAndCancelKeepsTheWindowFree) {
  // A proxy that accepts and then never answers: every attempt runs into its time-out.
  QTcpServer silent;
  ASSERT_TRUE(silent.listen(QHostAddress::LocalHost));
  int accepted = 0;
  // The accepted sockets are never closed here. They stay children of the server object, so the
  // client sees silence and not a closed connection.
  QObject::connect(&silent, &QTcpServer::newConnection, [&] {
    while (silent.nextPendingConnection()) ++accepted;
  });
  s.ProxyCategory = 3;
  s.ProxyAddress = "127.0.0.1";
  s.ProxyPort = silent.serverPort();
  // 200 ms for each attempt, so the three attempts are over in well under a second.
  session->setTimings({100, 3000, 200, 3});
  session->ConnectAndLogin();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !balloons.empty(); }, 5000));
  // The message comes after the last attempt, not after each one: by the time it is there, all
  // three connections have been made.
  EXPECT_EQ(accepted, 3);
  EXPECT_EQ(lastBalloon(), QString("连接失败/未能连接至服务器，请检查网络设置！"));
  EXPECT_EQ(session->state(), ClientSession::State::LoggedOut);

  // "取消登录" in the middle of an attempt: back to logged out at once, reconnection armed.
  balloons.clear();
  // An attempt now lasts up to 5 seconds, longer than the 2 seconds waited below, so the cancel
  // falls in the middle of it.
  session->setTimings({100, 3000, 5000, 3});
  session->ConnectAndLogin();
  ASSERT_TRUE(QTest::qWaitFor([&] { return accepted == 4; }, 2000));
  EXPECT_TRUE(session->attemptRunning());
  // While an attempt is running, the connect button acts as the cancel button.
  session->MConnectClick();
  EXPECT_EQ(session->state(), ClientSession::State::LoggedOut);
  EXPECT_TRUE(session->autoConnectTimer().isActive());
  // Leaves room for a late failure message from the abandoned attempt, which must not appear.
  QTest::qWait(100);
  EXPECT_TRUE(balloons.empty());
}

TEST_F(SessionFixture, BurstOfAccountsThenStatesIsHandledInOrder) {
  // The fixture's server is replaced by one with 200 accounts. It gets a new port, so the settings
  // have to follow before the login.
  server = std::make_unique<FakeServer>(200);
  ASSERT_TRUE(server->listen());
  s.ServerPort = server->port();
  server->statesAfterLogin = "忙碌";
  // Records the order of the changes as well as their number: entry 0 must be UserID 1 and entry
  // 199 UserID 200.
  std::vector<std::int32_t> changed;
  QObject::connect(&directory, &Directory::accountChanged, [&](std::int32_t id) { changed.push_back(id); });
  session->ConnectAndLogin();
  ASSERT_TRUE(loggedIn());
  ASSERT_TRUE(QTest::qWaitFor([&] { return changed.size() == 200; }, 5000));
  const auto& accounts = directory.accounts();
  ASSERT_EQ(accounts.size(), 200u);
  for (std::size_t i = 0; i < accounts.size(); ++i) {
    EXPECT_EQ(accounts[i].UserID, static_cast<std::int32_t>(i + 1));
    EXPECT_EQ(accounts[i].StateText, "忙碌");  // no state was applied before its account arrived
    EXPECT_TRUE(accounts[i].HasAudioDevice);
    EXPECT_EQ(changed[i], static_cast<std::int32_t>(i + 1));
  }
}

TEST_F(SessionFixture, UnknownCodeClosesTheConnection) {
  session->ConnectAndLogin();
  ASSERT_TRUE(loggedIn());
  // A valid presence change, then a code outside the table, then bytes that would look like
  // another presence change if the reader went on.
  auto bytes = buildMessage(cmdUserState, TStateInfo{2, "离开", false, false, 0});
  bytes.push_back(200);
  auto more = buildMessage(cmdUserState, TStateInfo{3, "忙碌", false, false, 0});
  bytes.insert(bytes.end(), more.begin(), more.end());
  int changes = 0;
  QObject::connect(&directory, &Directory::accountChanged, [&](std::int32_t) { ++changes; });
  // All three pieces go out in one block, so the reader has the bytes after the bad code at hand
  // and must still leave them alone.
  server->broadcast(bytes);
  ASSERT_TRUE(loggedOut(3000));
  // The change for account 2 was applied, the one for account 3 was not. Counted before the
  // reconnection, which loads the directory anew.
  EXPECT_EQ(changes, 1);
  EXPECT_TRUE(session->autoConnectTimer().isActive());
  EXPECT_TRUE(loggedIn(5000));  // and the automatic reconnection starts over cleanly
}

TEST(Dispatcher, OneTableForEveryServerMessage) {
  Dispatcher d;
  struct Row {
    std::uint8_t code;
    std::size_t size;
    const char* name;
  };
  // Sizes are those of the payload without the code byte: cmdUserState is dispatched below with 28
  // bytes. The server's heartbeat answer is the bare code, size 0, although the client sends a
  // THeartbeat under the same code.
  const Row rows[] = {{3, 668, "cmdLoginResult"}, {4, 88, "cmdDeptItem"},   {5, 280, "cmdUserItem"},
                      {2, 28, "cmdUserState"},    {6, 0, "cmdHeartbeat"},   {39, 48, "cmdUserRenamed"},
                      {36, 48, "cmdPeerAddress"}, {11, 1408, "cmdFileData"}, {41, 472, "cmdSysMsgItem"},
                      {63, 1336, "cmdBoardGet"},  {70, 1496, "cmdWorkQuery"}};
  for (const auto& r : rows) {
    EXPECT_TRUE(d.entry(r.code).known) << int(r.code);
    EXPECT_EQ(d.entry(r.code).size, r.size) << int(r.code);
    EXPECT_EQ(d.entry(r.code).name, r.name);
  }
  for (std::uint8_t c : {0, 1, 38, 42, 128, 200}) EXPECT_FALSE(d.entry(c).known) << int(c);
  // cmdLogin is sent by the client, so it has no entry among the server's messages and a handler
  // for it is a programming error.
  EXPECT_THROW(d.on(cmdLogin, [](auto) {}), std::logic_error);

  // A named entry without a handler reads and ignores; a failing handler is swallowed.
  std::vector<std::uint8_t> payload(28);
  EXPECT_TRUE(d.dispatch({cmdTyping, {}}));
  d.on(cmdUserState, [](auto) { throw std::runtime_error("bad record"); });
  EXPECT_TRUE(d.dispatch({cmdUserState, payload}));
  // False is the answer for a code outside the table. An entry without a handler and a handler
  // that throws both count as dispatched.
  EXPECT_FALSE(d.dispatch({200, {}}));
  // Each code has one owner: a second claim is refused.
  EXPECT_THROW(d.on(cmdUserState, [](auto) {}), std::logic_error);
}

TEST_F(SessionFixture, LoginWatchdogGivesUpWhenNoAnswerComes) {
  server->answerLogin = false;
  // The connection has its usual 2 seconds, but the answer to the login only 300 ms, so it is the
  // login watchdog that expires.
  session->setTimings({100, 300, 2000, 3});
  session->ConnectAndLogin();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !server->logins.empty(); }, 3000));
  // The server has received the login, so the session is past connecting and waits for the result.
  EXPECT_EQ(session->state(), ClientSession::State::LoggingIn);
  ASSERT_TRUE(loggedOut(3000));
  // The user reads the same text as for a failed connection, although the connection itself was
  // made.
  EXPECT_EQ(lastBalloon(), QString("连接失败/未能连接至服务器，请检查网络设置！"));
  EXPECT_TRUE(session->autoConnectTimer().isActive());
}

TEST_F(SessionFixture, WorkerThreadsPostWholeMessagesInOrder) {
  session->ConnectAndLogin();
  ASSERT_TRUE(loggedIn());
  std::thread worker([&] {
    // Numbers above 1000 mark the posted messages, since the session's own heartbeats with index 0
    // may come in between. The filter below turns 1001 to 1050 back into 1 to 50.
    for (int i = 1; i <= 50; ++i) session->post(buildMessage(cmdHeartbeat, THeartbeat{1000 + i}));
  });
  // The worker is finished before the event loop runs again, so the messages must wait in a queue
  // that outlives the thread.
  worker.join();
  ASSERT_TRUE(QTest::qWaitFor([&] { return server->heartbeats.size() >= 50; }, 5000));
  std::vector<std::int32_t> seen;
  for (const auto& h : server->heartbeats)
    if (h.ListIndex > 1000) seen.push_back(h.ListIndex - 1000);
  ASSERT_EQ(seen.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(seen[i], i + 1);
}

// A directory past the client's bound ends the login with a message instead of filling memory:
// whether the server announces too many accounts or simply keeps sending them.
TEST_F(SessionFixture, DirectoryPastItsBoundEndsTheLogin) {
  struct Case {
    const char* name;
    std::int32_t maxAccounts;
    std::int32_t announced;  // 0: the true count
  };
  // In the first case the server has five accounts, far below the bound of 100000, so the
  // announced number alone must end the login. In the second, five real accounts meet a bound of
  // 3.
  const Case cases[] = {
      {"announces a million", 100000, 1000000},
      {"sends more than the bound", 3, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared for each case, so that the count of one message below belongs to this case alone.
    balloons.clear();
    server = std::make_unique<FakeServer>(5);
    server->announcedAccounts = c.announced;
    ASSERT_TRUE(server->listen());
    s.ServerPort = server->port();
    session->setLimits({20000, c.maxAccounts});
    session->ConnectAndLogin();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !balloons.empty(); }, 5000));
    EXPECT_EQ(balloons.back().title, "登录失败");
    EXPECT_EQ(balloons.back().text,
              QString("服务器发送的组织目录过大（超过 %1 个帐号），登录已中止，请与管理员联系！").arg(c.maxAccounts));
    EXPECT_EQ(session->state(), ClientSession::State::LoggedOut);
    // Accounts that had already arrived are dropped too; no partial directory stays behind.
    EXPECT_TRUE(directory.accounts().empty());
    // As with a wrong password, no automatic retry follows.
    EXPECT_FALSE(session->autoConnectTimer().isActive());
    QTest::qWait(100);  // the rest of the items changes nothing
    EXPECT_EQ(balloons.size(), 1u);
    EXPECT_EQ(session->state(), ClientSession::State::LoggedOut);
  }
}

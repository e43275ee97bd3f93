// mirelo-server under attack, tried from outside as a stranger would: one case per fault found
// (issue 11), each against the real program on SQLite.
//   - a login cut short keeps the stored messages it did not get;
//   - the UDP endpoint answers no datagram with more than it was sent, over and over;
//   - an old version with a wrong password learns nothing of the FTP account;
//   - a connection that never logs in is closed after LoginTimeout;
//   - storing goes on while wrong-password logins pour in, and every login gets its refusal
//     (whether storing waits behind the password checks is a figure: mirelo-bench offline --storm);
//   - a failed request leaves a line in the daily log, and a flood of them only a few.
#include <gtest/gtest.h>

#include <asio.hpp>

#include <thread>

#include "protocol/des_str.h"
#include "protocol/text.h"
#include "server/core/db.h"
#include "server/testing/server_process.h"
#include "tools/wireclient/wire_client.h"

using namespace mirelo;
using namespace mirelo::server;
using mirelo::testing::Message;
using mirelo::testing::WireClient;
using mirelo::testing::receiveDatagram;
using namespace std::chrono_literals;

namespace {

class AttackProgram : public ::testing::Test {
 protected:
  // Seeded organisation: user k has the user ID k, password "pass".
  void start(const std::string& serverInfo, const std::string& moreSections = {}) {
    test::ProgramOptions opt;
    opt.serverInfo = serverInfo;
    opt.moreSections = moreSections;
    server_ = test::ServerProgram::create(test::serverBinary(MIRELO_SERVER_BIN), "sqlite", opt, "mirelo_attack_");
    ASSERT_TRUE(server_);
    server_->start();
  }

  std::unique_ptr<WireClient> connect() {
    auto c = std::make_unique<WireClient>();
    EXPECT_TRUE(c->connect("127.0.0.1", server_->port()));
    return c;
  }

  std::unique_ptr<WireClient> login(int k, std::vector<Message>* after = nullptr) {
    auto c = connect();
    auto out = c->login("user" + std::to_string(k), "pass", 30s);
    EXPECT_TRUE(out.result.Success) << out.result.Message;
    EXPECT_TRUE(out.complete);
    if (after) *after = out.after;
    return c;
  }

  static TLoginInfo loginInfo(const std::string& user, const std::string& password, int version = ProtocolVersion) {
    TLoginInfo li;
    li.UserCode = user;
    li.Password = password;
    li.StateText = "联机";
    li.Version = version;
    return li;
  }

  int count(const std::string& sql) {
    int n = 0;
    auto s = openSession(server_->db().target());
    *s << sql, soci::into(n);
    return n;
  }

  std::string logs() { return test::readLogs(server_->home()); }

  std::unique_ptr<test::ServerProgram> server_;
};

TChatMessage chat(std::int32_t from, std::int32_t to, int n) {
  TChatMessage m;
  m.SenderID = from;
  m.ReceiverID = to;
  m.Text = DesEncryptString("message " + std::to_string(n), ChatKey);
  m.TextLength = static_cast<std::int32_t>(m.Text.size());
  m.SendTime = nowDateTime();
  m.Stamp = 1000 + n;
  m.FontName = "宋体";
  return m;
}

// Stored messages that arrive on `c`: those that came with the login, then more until `want`
// or a quiet second.
int storedArriving(WireClient& c, const std::vector<Message>& early, int want) {
  int n = 0;
  for (const auto& m : early)
    if (m.code == cmdChatMessage) ++n;
  while (n < want)
    if (!c.receiveCode(cmdChatMessage, n == 0 ? 5s : 1s)) break;
    else ++n;
  return n;
}

TEST_F(AttackProgram, StoredMessagesSurviveALoginCutShort) {
  start("Pacing=1\r\n");
  {
    auto sender = login(1);
    for (int i = 0; i < 30; ++i) {
      sender->send(cmdChatMessage, chat(1, 5, i));
      ASSERT_TRUE(sender->receiveCode(cmdMessageStored, 5s));
    }
  }
  ASSERT_EQ(count("SELECT COUNT(*) FROM TMessage WHERE Receiver=5"), 30);

  // The connection drops right after the login answer: the paced directory is still on its way.
  {
    auto cut = connect();
    cut->send(cmdLogin, loginInfo("user5", "pass"));
    auto answer = cut->receiveCode(cmdLoginResult, 5s);
    ASSERT_TRUE(answer);
    ASSERT_TRUE(answer->as<TLoginResult>().Success);
  }
  std::this_thread::sleep_for(2s);

  std::vector<Message> early;
  auto next = login(5, &early);
  EXPECT_EQ(storedArriving(*next, early, 30), 30) << "every row not written stays for the next login";
  next.reset();

  // Delivered once: the next login brings nothing again.
  for (int i = 0; i < 50 && count("SELECT COUNT(*) FROM TMessage WHERE Receiver=5") > 0; ++i)
    std::this_thread::sleep_for(100ms);
  EXPECT_EQ(count("SELECT COUNT(*) FROM TMessage WHERE Receiver=5"), 0);
  auto again = login(5, &early);
  EXPECT_EQ(storedArriving(*again, early, 1), 0);
}

TEST_F(AttackProgram, TheUdpEndpointAmplifiesNothing) {
  start("");
  asio::io_context io;
  asio::ip::udp::socket s(io, {asio::ip::make_address_v4("127.0.0.1"), 0});
  asio::ip::udp::endpoint server(asio::ip::make_address_v4("127.0.0.1"), server_->port());
  auto answered = [&](const std::vector<std::uint8_t>& datagram, int times) {
    for (int i = 0; i < times; ++i) s.send_to(asio::buffer(datagram), server);
    std::size_t bytes = 0, count = 0;
    while (auto d = receiveDatagram(s.native_handle(), 1000)) {
      bytes += d->size();
      ++count;
    }
    return std::pair{count, bytes};
  };
  // 200 one-byte state datagrams: shorter than their record, not answered at all.
  EXPECT_EQ(answered({cmdUserState}, 200), (std::pair<std::size_t, std::size_t>{0, 0}));
  // 200 whole ones: the 669-byte old-version answer goes to this address once.
  std::vector<std::uint8_t> state(1 + TStateInfo::kSize, 0);
  state[0] = cmdUserState;
  EXPECT_EQ(answered(state, 200).first, 1u);
  // Echoes answer with as many bytes as they came with, every time.
  TAddressEcho e;
  e.LocalIP = "10.0.0.1";
  auto echo = buildMessage(cmdAddressEcho, e);
  EXPECT_EQ(answered(echo, 20), (std::pair<std::size_t, std::size_t>{20, 20 * echo.size()}));
}

TEST_F(AttackProgram, AnOldVersionLearnsTheFtpAccountOnlyWithTheRightPassword) {
  start("", "[UserInfo]\r\nServerFtp=关\r\nUsername=hint\r\nPassword=ftp-secret\r\nupdatefile=client-31.exe\r\n");
  struct Case {
    const char* user;
    const char* password;
    bool right;
  } cases[] = {{"user3", "wrong", false}, {"nobody", "pass", false}, {"user3", "pass", true}};
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.user) + "/" + k.password);
    auto c = connect();
    c->send(cmdLogin, loginInfo(k.user, k.password, 29));
    auto m = c->receiveCode(cmdLoginResult, 10s);
    ASSERT_TRUE(m);
    auto r = m->as<TLoginResult>();
    EXPECT_FALSE(r.Success);
    if (k.right) {
      EXPECT_EQ(r.Message, "你的程序太老了，请从服务器下载最新版程序！");
      EXPECT_EQ(r.FtpUser, "hint");
      EXPECT_EQ(r.FtpPassword, "ftp-secret");
      EXPECT_EQ(r.UrlName, "client-31.exe");
    } else {
      EXPECT_EQ(r.Message, "请检查用户名和密码！");
      EXPECT_EQ(r.FtpUser, "");
      EXPECT_EQ(r.FtpPassword, "");
      EXPECT_EQ(r.UrlName, "");
      EXPECT_TRUE(c->waitClosed(5s));
    }
  }
}

TEST_F(AttackProgram, AConnectionThatNeverLogsInIsClosed) {
  start("LoginTimeout=500\r\n");
  auto silent = connect();
  auto beating = connect();  // heartbeats are answered before login, but keep nobody in
  auto user = login(2);
  auto t0 = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - t0 < 1500ms) {
    beating->send(cmdHeartbeat, THeartbeat{-1});
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(silent->waitClosed(5s));
  EXPECT_TRUE(beating->waitClosed(5s));
  user->send(cmdHeartbeat, THeartbeat{1});
  EXPECT_TRUE(user->receiveCode(cmdHeartbeat, 5s)) << "a logged-in connection stays";
}

TEST_F(AttackProgram, StoresAndRefusalsAllArriveDuringALoginStorm) {
  start("Pacing=0\r\n");
  auto sender = login(1);
  // 500 wrong-password logins against real account names, all in flight at once (the
  // connections are accepted first, so that every check is waiting before the stores come).
  std::vector<std::unique_ptr<WireClient>> storm;
  for (int i = 0; i < 500; ++i) storm.push_back(connect());
  std::this_thread::sleep_for(500ms);
  for (int i = 0; i < 500; ++i) storm[i]->send(cmdLogin, loginInfo("user" + std::to_string(2 + i % 10), "wrong"));
  // Then five messages for an offline user: each is acknowledged once it is stored.
  for (int i = 0; i < 5; ++i) sender->send(cmdChatMessage, chat(1, 12, i));
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(sender->receiveCode(cmdMessageStored, 60s));
  for (auto& c : storm) {
    const auto answer = c->receiveCode(cmdLoginResult, 60s);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->as<TLoginResult>().Message, "请检查用户名和密码！");
  }
}

TEST_F(AttackProgram, AFailedRequestIsLoggedAndAFloodOnlyAFewTimes) {
  start("Pacing=0\r\n");
  auto c = login(2);
  TWorkData w;
  w.Title = "broken";
  w.WorkDate = 1e300;  // no database holds that date: the request fails
  for (int i = 0; i < 300; ++i) c->send(cmdWorkSave, w);
  c->send(cmdHeartbeat, THeartbeat{-1});
  ASSERT_TRUE(c->receiveCode(cmdHeartbeat, 30s));
  EXPECT_FALSE(c->receive(200ms)) << "the client still gets no answer";
  std::string log = logs();
  std::size_t lines = 0;
  for (auto p = log.find("请求失败"); p != std::string::npos; p = log.find("请求失败", p + 1)) ++lines;
  EXPECT_GE(lines, 1u);
  EXPECT_LE(lines, 62u) << "rate-limited";
  EXPECT_NE(log.find("请求失败：代码 67，帐号 user2，date out of range"), std::string::npos) << log.substr(0, 2000);
}

}  // namespace

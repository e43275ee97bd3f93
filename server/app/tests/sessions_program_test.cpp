// mirelo-server with real clients: logins against the seeded organisation, presence, relay,
// renames stored in the database, directory reloads and the UDP endpoint, on SQLite and on
// PostgreSQL.
#include <gtest/gtest.h>

#include <asio.hpp>

#include <csignal>

#include "server/core/db.h"
#include "server/org/password.h"
#include "server/testing/server_process.h"
#include "tools/wireclient/wire_client.h"

using namespace mirelo;
using namespace mirelo::server;
using mirelo::testing::WireClient;
using mirelo::testing::receiveDatagram;
using namespace std::chrono_literals;

namespace {

// Runs a real server process and drives it over TCP and UDP to check logins, presence, relaying,
// renames, directory reloads and address echo. For each test the fixture starts a server on a
// seeded database; the tests then log in wire clients and compare what one receives with what
// another did. The fixture's login stores the directory it received, and user numbers are
// translated to IDs through that copy, so a login has to come before any ID lookup. Each parameter
// pairs a database kind with the pacing switch, so the same tests run under every listed
// combination.
struct Kind {
  std::string db;
  bool pacing;
};

class SessionsProgram : public ::testing::TestWithParam<Kind> {
 protected:
  void SetUp() override {
    test::ProgramOptions opt;
    opt.serverInfo = std::string("Pacing=") + (GetParam().pacing ? "1" : "0") + "\r\n";
    // These values come back to clients in the login result, where the first test checks them:
    // UrlName, FtpUser and FtpPort on success, updatefile when the program is too old.
    opt.moreSections = "[Url]\r\nUrlName=http://portal.example/\r\n"
                       "[UserInfo]\r\nServerFtp=关\r\nFtpUser=hint\r\nFtpPort=2121\r\nupdatefile=client-31.exe\r\n";
    server_ = test::ServerProgram::create(test::serverBinary(MIRELO_SERVER_BIN), GetParam().db, opt, "mirelo_sess_");
    if (!server_) MIRELO_MISSING(GetParam().db << " is not available (see scripts/services.sh)");
    port_ = server_->port();
    server_->start();
  }

  // Uses EXPECT because the ASSERT macros need a void function, so a failed login still returns a
  // client and the test runs on. Each call replaces directory_.
  std::unique_ptr<WireClient> login(int k, const std::string& pw = "pass") {
    auto c = std::make_unique<WireClient>();
    EXPECT_TRUE(c->connect("127.0.0.1", port_));
    auto out = c->login("user" + std::to_string(k), pw, 60s);
    EXPECT_TRUE(out.result.Success) << out.result.Message;
    EXPECT_TRUE(out.complete);
    directory_ = out;
    return c;
  }

  // Searches the directory of the latest login() and gives -1 for a user it doesn't list, so an ID
  // needed after an account is deleted must be fetched beforehand.
  std::int32_t idOf(int k) const {
    for (const auto& e : directory_.accounts)
      if (e.UserCode == "user" + std::to_string(k)) return e.UserID;
    return -1;
  }

  std::optional<TStateInfo> stateOf(WireClient& c, std::int32_t userId, std::chrono::milliseconds t = 10s) {
    return c.receiveState(userId, t);
  }

  // Clients are locals of the test bodies, so they are destroyed before the fixture releases the
  // server.
  std::unique_ptr<test::ServerProgram> server_;
  unsigned short port_ = 0;
  mirelo::testing::LoginOutcome directory_;
};

TEST_P(SessionsProgram, LoginAgainstTheSeededOrganisation) {
  auto c = login(2);
  // A reference to the member, not a copy: another login() here would change the values under
  // test. The later attempts use their own WireClient and leave it alone.
  const auto& out = directory_;
  EXPECT_EQ(out.result.UrlName, "http://portal.example/");
  EXPECT_EQ(out.result.FtpUser, "hint");
  EXPECT_EQ(out.result.FtpPort, 2121);
  EXPECT_FALSE(out.result.FtpOnServerHost);
  ASSERT_EQ(out.depts.size(), 3u);
  EXPECT_EQ(out.depts[0].DeptName, "Dept 1");
  EXPECT_EQ(out.depts[2].PID, 1);
  ASSERT_EQ(out.accounts.size(), 12u);
  EXPECT_EQ(out.accounts[0].UserCode, "user1");
  EXPECT_EQ(out.accounts[0].LevelID, 3);
  EXPECT_EQ(out.accounts[0].JobLevel, "Manager/全单位");
  for (const auto& e : out.accounts) EXPECT_EQ(e.Password, "") << e.UserCode;
  EXPECT_EQ(out.accounts[1].StateText, "联机");

  c->send(cmdHeartbeat, THeartbeat{1});
  auto beat = c->receive(5s);
  ASSERT_TRUE(beat);
  EXPECT_EQ(beat->code, cmdHeartbeat);
  EXPECT_TRUE(beat->payload.empty());

  // Wrong password: the answer, then the server closes.
  WireClient bad;
  ASSERT_TRUE(bad.connect("127.0.0.1", port_));
  auto refused = bad.login("user3", "wrong");
  EXPECT_EQ(refused.result.Message, "请检查用户名和密码！");
  EXPECT_TRUE(bad.waitClosed(10s));

  // An old program gets the update and may try again.
  WireClient old;
  ASSERT_TRUE(old.connect("127.0.0.1", port_));
  auto tooOld = old.login("user3", "pass", 10s, "联机", 29);
  EXPECT_EQ(tooOld.result.Message, "你的程序太老了，请从服务器下载最新版程序！");
  // In this refusal UrlName carries the update file's name instead of the portal address.
  EXPECT_EQ(tooOld.result.UrlName, "client-31.exe");
  EXPECT_FALSE(old.peerClosed());
}

TEST_P(SessionsProgram, KickRelayAndPresence) {
  auto watcher = login(1);
  auto first = login(2);
  // Takes the notice of the first login off the watcher's stream, so that the two states read
  // after the kick belong to the takeover: first offline, then online.
  ASSERT_TRUE(stateOf(*watcher, idOf(2)));
  auto second = login(2);
  auto kicked = first->receiveCode(cmdLoginResult, 10s);
  ASSERT_TRUE(kicked);
  EXPECT_EQ(kicked->as<TLoginResult>().Message, "相同的用户在其它位置刚刚登录！");
  EXPECT_EQ(stateOf(*watcher, idOf(2))->StateText, "断开");
  EXPECT_EQ(stateOf(*watcher, idOf(2))->StateText, "联机");

  // One code byte and 80 bytes of payload; the receiver's ID is at payload offset 0, the sender's
  // at 4.
  std::vector<std::uint8_t> typing(81, 0);
  typing[0] = cmdTyping;
  pokeInt32(std::span(typing).subspan(1), 0, idOf(1));
  pokeInt32(std::span(typing).subspan(1), 4, idOf(2));
  second->send(typing);
  EXPECT_TRUE(watcher->receiveCode(cmdTyping, 10s));
  first->send(typing);  // no longer user2's connection
  pokeInt32(std::span(typing).subspan(1), 4, idOf(5));
  second->send(typing);  // forged sender
  // One silent second covers both sends above: the one from the replaced connection and the one
  // naming user5 as sender.
  EXPECT_FALSE(watcher->receiveCode(cmdTyping, 1s));
}

TEST_P(SessionsProgram, RenameIsStoredAndTheNewPasswordWorks) {
  auto a = login(4);
  auto b = login(5);
  TNamePassword np;
  np.UserID = idOf(4);
  // Quotes, a percent sign and Chinese characters must reach the notice, the database row and the
  // next directory unchanged.
  np.UserName = "赵六 'O''Brien' 100%";
  np.Password = "s3cret";
  a->send(cmdChangeNamePassword, np);
  // Waiting for user5's notice ensures the server has handled the rename before the row is read.
  auto r = b->receiveCode(cmdUserRenamed, 10s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->as<TUserRenamed>().UserName, np.UserName);

  auto s = openSession(server_->db().target());
  std::string name, psw;
  *s << "SELECT UserName, Psw FROM TUser WHERE UserID=:id", soci::use(static_cast<int>(idOf(4))), soci::into(name), soci::into(psw);
  EXPECT_EQ(name, np.UserName);
  EXPECT_TRUE(isPasswordHash(psw));
  EXPECT_TRUE(checkPassword(psw, "s3cret").ok);

  WireClient stale;
  ASSERT_TRUE(stale.connect("127.0.0.1", port_));
  EXPECT_FALSE(stale.login("user4", "pass").result.Success);
  auto again = login(4, "s3cret");
  EXPECT_EQ(directory_.accounts[3].UserName, np.UserName);
}

TEST_P(SessionsProgram, ReloadKeepsSessionsAndTellsDeletedAccounts) {
  auto a = login(1);
  auto gone = login(12);
  auto s = openSession(server_->db().target());
  // Looked up now, because the login after the reload replaces directory_ with one that lacks
  // user12.
  int id12 = idOf(12);
  *s << "UPDATE TUser SET Flag='1' WHERE UserID=:id", soci::use(id12);

  asio::io_context io;
  // TCP and UDP ports are separate, so this socket can take the same number as user12's open
  // connection. It is bound before the signal so that the notice finds a listener.
  asio::ip::udp::socket listener(io, {asio::ip::make_address_v4("127.0.0.1"), gone->localPort()});
  server_->signal(SIGHUP);
  auto notice = receiveDatagram(listener.native_handle(), 10000);
  ASSERT_TRUE(notice);
  // One code byte plus a 668-byte TLoginResult; decoding therefore starts at offset 1.
  ASSERT_EQ(notice->size(), 669u);
  EXPECT_EQ(decode<TLoginResult>(std::span<const std::uint8_t>(*notice).subspan(1)).Message, "您所使用的帐号已被删除！");

  // user1 is still online for the others after the reload; the deleted account is not listed.
  auto b = login(3);
  // Twelve seeded accounts less the one flagged as deleted.
  EXPECT_EQ(directory_.accounts.size(), 11u);
  EXPECT_EQ(directory_.accounts[0].StateText, "联机");
}

TEST_P(SessionsProgram, AddressEchoOnTheServerPort) {
  asio::io_context io;
  asio::ip::udp::socket peer(io, {asio::ip::make_address_v4("127.0.0.1"), 0});
  TAddressEcho e;
  e.UserID = 3;
  e.LocalIP = "10.0.0.3";
  e.LocalPort = 5555;
  peer.send_to(asio::buffer(buildMessage(cmdAddressEcho, e)), asio::ip::udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port_));
  auto answer = receiveDatagram(peer.native_handle(), 5000);
  ASSERT_TRUE(answer);
  auto back = decode<TAddressEcho>(std::span<const std::uint8_t>(*answer).subspan(1));
  // The public address is the datagram's source as the server saw it, here the loopback address
  // and the port the system picked for peer; LocalIP returns as sent.
  EXPECT_EQ(back.PublicIP, "127.0.0.1");
  EXPECT_EQ(back.PublicPort, peer.local_endpoint().port());
  EXPECT_EQ(back.LocalIP, "10.0.0.3");
}

// The suffix keeps the two SQLite entries apart, as GoogleTest needs unique names: sqlite,
// sqlite_paced and postgresql.
INSTANTIATE_TEST_SUITE_P(Kinds, SessionsProgram,
                         ::testing::Values(Kind{"sqlite", false}, Kind{"sqlite", true}, Kind{"postgresql", false}),
                         [](const auto& info) { return info.param.db + (info.param.pacing ? "_paced" : ""); });

}  // namespace

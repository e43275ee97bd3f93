// The session hub on a real io_context and real loopback sockets, driven by the wire client.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "server/sessions/address_filter.h"
#include "server/sessions/hub.h"
#include "tools/wireclient/wire_client.h"

using namespace mirelo;
using namespace mirelo::server;
using namespace std::chrono_literals;
using mirelo::testing::Message;
using mirelo::testing::WireClient;
using mirelo::testing::receiveDatagram;

namespace {

// Clear-text passwords; a changed password is stored as "hash:" + the password.
class FakeStore : public AccountStore {
 public:
  bool verifyPassword(std::int32_t, const std::string& stored, const std::string& entered,
                      std::string* replacement) override {
    if (slowChecks) std::this_thread::sleep_for(std::chrono::milliseconds(300));
    if (stored == entered) {
      *replacement = "hash:" + entered;  // clear text is upgraded on first use
      return true;
    }
    return stored == "hash:" + entered;
  }
  void verifyNobody(const std::string&) override { ++nobodyChecks; }
  std::atomic<int> nobodyChecks{0};
  std::atomic<bool> slowChecks{false};
  std::optional<std::string> changeNamePassword(std::int32_t userId, const std::string& name,
                                                const std::optional<std::string>& password) override {
    if (failChanges) throw std::runtime_error("database down");
    std::lock_guard lock(m);
    changes.push_back({userId, name, password.value_or("<kept>")});
    if (password) return "hash:" + *password;
    return std::nullopt;
  }
  struct Change {
    std::int32_t userId;
    std::string name, password;
  };
  std::mutex m;
  std::vector<Change> changes;
  std::atomic<bool> failChanges{false};
};

// The stored parts kept in memory: stored messages come back at login, work saves are
// answered, and every call is recorded.
class FakeServices : public SessionServices {
 public:
  void storeMessage(const TChatMessage& m) override {
    if (failStore) throw std::runtime_error("database down");
    std::lock_guard lock(mu);
    stored.push_back(m);
  }
  void afterLogin(const Requester& who, SessionOutput& out) override {
    std::vector<TChatMessage> mine;
    {
      std::lock_guard lock(mu);
      for (auto it = stored.begin(); it != stored.end();) {
        if (it->ReceiverID == who.userId) {
          mine.push_back(*it);
          it = stored.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto m : mine) {
      m.Stamp = 0;
      out.reply(buildMessage(cmdChatMessage, m), 30);
    }
  }
  void pushSystemMessages(const Requester& who, SessionOutput& out) override {
    TSysMsg s;
    s.ToID = who.userId;
    s.Kind = 1;
    s.Title = "push";
    out.reply(buildMessage(cmdSysMsgItem, s), 30);
  }
  void request(const Requester& who, std::uint8_t code, std::span<const std::uint8_t> payload, SessionOutput& out) override {
    if (code != cmdWorkSave) return;
    auto w = decode<TWorkData>(payload);
    TWorkInfo info;
    info.WorkID = 77;
    info.Title = w.Title;
    info.UserID = who.userId;
    info.UserName = who.userName;
    out.reply(buildMessage(cmdWorkSave, info), 0);
  }
  std::mutex mu;
  std::vector<TChatMessage> stored;
  std::atomic<bool> failStore{false};
};

std::shared_ptr<OrgSnapshot> makeDirectory(int users, int depts = 3) {
  auto d = std::make_shared<OrgSnapshot>();
  for (int k = 1; k <= depts; ++k) d->depts.push_back({k, k == 1 ? 0 : k / 2, k, "Dept " + std::to_string(k)});
  for (int k = 1; k <= users; ++k) {
    Account a;
    a.userId = 100 + k;
    a.deptId = (k - 1) % depts + 1;
    a.userCode = "user" + std::to_string(k);
    a.userName = "User " + std::to_string(k);
    a.jobLevel = "Staff/本部门";
    a.position = k;
    a.storedPassword = "pass";
    d->accounts.push_back(a);
  }
  return d;
}

constexpr std::int32_t idOf(int k) { return 100 + k; }


class HubTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { start(GetParam()); }

  void start(bool pacing, int users = 8, std::size_t maxQueue = 8u << 20) {
    SessionSettings s;
    s.pacing = pacing;
    s.maxQueueBytes = maxQueue;
    s.ftpUser = "hint";
    s.ftpPassword = "pekrad";
    s.ftpPort = 223;
    s.ftpPath = "/files";
    s.urlName = "http://portal/";
    s.updateFile = "client-31.exe";
    s.onlineCheckInterval = 200ms;
    s.guardTime = 60000ms;
    s.onlineGuardTime = 400ms;
    s.silenceLimit = 300ms;
    tweak(s);
    acceptor.open(asio::ip::tcp::v4());
    acceptor.set_option(asio::socket_base::reuse_address(true));
    acceptor.bind({asio::ip::make_address_v4("127.0.0.1"), 0});
    acceptor.listen();
    port = acceptor.local_endpoint().port();
    udp.open(asio::ip::udp::v4());
    udp.bind({asio::ip::make_address_v4("127.0.0.1"), port});
    hub = std::make_shared<SessionHub>(s, store, [this](const asio::ip::udp::endpoint& to, std::vector<std::uint8_t> d) {
      std::error_code ec;
      udp.send_to(asio::buffer(d), to, 0, ec);
    });
    hub->setDirectory(makeDirectory(users));
    hub->setServices(services);
    acceptNext();
    receiveNext();
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
  }

  virtual void tweak(SessionSettings&) {}

  void TearDown() override {
    hub->shutdown();
    work.reset();
    io.stop();
    for (auto& t : threads) t.join();
  }

  void acceptNext() {
    acceptor.async_accept([this](std::error_code ec, asio::ip::tcp::socket s) {
      if (ec) return;
      hub->accept(std::move(s));
      acceptNext();
    });
  }
  void receiveNext() {
    udp.async_receive_from(asio::buffer(udpBuf), udpFrom, [this](std::error_code ec, std::size_t n) {
      if (ec) return;
      hub->datagram({udpBuf.data(), n}, udpFrom);
      receiveNext();
    });
  }

  std::unique_ptr<WireClient> client() {
    auto c = std::make_unique<WireClient>();
    EXPECT_TRUE(c->connect("127.0.0.1", port));
    return c;
  }
  std::unique_ptr<WireClient> loggedIn(int k) {
    auto c = client();
    auto out = c->login("user" + std::to_string(k), "pass");
    EXPECT_TRUE(out.result.Success) << out.result.Message;
    EXPECT_TRUE(out.complete);
    return c;
  }
  // User `k`, logged in on `c`, changes its presence text.
  static void sendState(WireClient& c, int k, const std::string& text) {
    TStateInfo s;
    s.UserID = idOf(k);
    s.StateText = text;
    c.send(cmdUserState, s);
  }
  // The next presence change of `userId` seen by `c`.
  std::optional<TStateInfo> stateOf(WireClient& c, std::int32_t userId, std::chrono::milliseconds t = 5s) {
    return c.receiveState(userId, t);
  }

  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{io.get_executor()};
  asio::ip::tcp::acceptor acceptor{io};
  asio::ip::udp::socket udp{io};
  std::array<std::uint8_t, 4096> udpBuf{};
  asio::ip::udp::endpoint udpFrom;
  std::uint16_t port = 0;
  std::shared_ptr<FakeStore> store = std::make_shared<FakeStore>();
  std::shared_ptr<FakeServices> services = std::make_shared<FakeServices>();
  std::shared_ptr<SessionHub> hub;
  std::vector<std::thread> threads;
};

TEST_P(HubTest, LoginSendsTheWholeSequenceInOrder) {
  auto c = client();
  auto out = c->login("user3", "pass");
  ASSERT_TRUE(out.result.Success);
  EXPECT_EQ(out.result.Message, "");
  EXPECT_EQ(out.result.AlwaysOne, 1);
  EXPECT_EQ(out.result.FtpUser, "hint");
  EXPECT_EQ(out.result.FtpPort, 223);
  EXPECT_EQ(out.result.UrlName, "http://portal/");
  ASSERT_TRUE(out.complete);
  ASSERT_EQ(out.depts.size(), 3u);
  EXPECT_EQ(out.depts[2].DeptName, "Dept 3");
  ASSERT_EQ(out.accounts.size(), 8u);
  for (const auto& e : out.accounts) {
    EXPECT_EQ(e.Password, "");  // never sent
    EXPECT_EQ(e.Connection, 0u);
    EXPECT_EQ(e.JobLevel, "Staff/本部门");
  }
  EXPECT_EQ(out.accounts[2].StateText, "联机");  // already bound when the directory went out
  EXPECT_EQ(out.accounts[0].StateText, "断开");
  EXPECT_EQ(out.accounts[2].PeerIP, "127.0.0.1");
  EXPECT_EQ(out.accounts[2].PeerPort, c->localPort());

  // The heartbeat answer is the code byte alone.
  ASSERT_TRUE(c->send(cmdHeartbeat, THeartbeat{2}));
  auto beat = c->receive(3s);
  ASSERT_TRUE(beat);
  EXPECT_EQ(beat->code, cmdHeartbeat);
  EXPECT_TRUE(beat->payload.empty());
}

TEST_P(HubTest, WrongPasswordIsAnsweredAndClosed) {
  for (auto [user, pw] : {std::pair{"user1", "wrong"}, {"nobody", "pass"}, {"USER1", "pass"}}) {
    auto c = client();
    auto out = c->login(user, pw);
    EXPECT_FALSE(out.result.Success);
    EXPECT_EQ(out.result.Message, "请检查用户名和密码！");
    EXPECT_TRUE(c->waitClosed(5s)) << user;
  }
}

TEST_P(HubTest, OldVersionGetsTheUpdateAndStaysOpen) {
  auto c = client();
  auto out = c->login("user1", "pass", 5s, "联机", 29);
  EXPECT_FALSE(out.result.Success);
  EXPECT_EQ(out.result.Message, "你的程序太老了，请从服务器下载最新版程序！");
  EXPECT_EQ(out.result.UrlName, "client-31.exe");
  EXPECT_EQ(out.result.FtpUser, "hint");
  EXPECT_EQ(out.result.FtpPath, "/files");
  EXPECT_TRUE(c->login("user1", "pass").result.Success);
}

TEST_P(HubTest, SecondLoginKicksTheFirst) {
  auto watcher = loggedIn(1);
  auto first = loggedIn(2);
  ASSERT_TRUE(stateOf(*watcher, idOf(2)));
  auto second = client();
  auto out = second->login("user2", "pass", 20s, "忙碌");
  ASSERT_TRUE(out.result.Success);

  auto kicked = first->receiveCode(cmdLoginResult, 5s);
  ASSERT_TRUE(kicked);
  EXPECT_FALSE(kicked->as<TLoginResult>().Success);
  EXPECT_EQ(kicked->as<TLoginResult>().Message, "相同的用户在其它位置刚刚登录！");

  auto off = stateOf(*watcher, idOf(2));
  ASSERT_TRUE(off);
  EXPECT_EQ(off->StateText, "断开");
  auto on = stateOf(*watcher, idOf(2));
  ASSERT_TRUE(on);
  EXPECT_EQ(on->StateText, "忙碌");

  // The old connection stays open but no longer speaks for the account.
  EXPECT_FALSE(first->peerClosed());
  ASSERT_TRUE(first->send(cmdHeartbeat, THeartbeat{1}));
  EXPECT_TRUE(first->receiveCode(cmdHeartbeat, 3s));
  TStateInfo s;
  s.UserID = idOf(2);
  s.StateText = "离开";
  first->send(cmdUserState, s);
  EXPECT_FALSE(stateOf(*watcher, idOf(2), 700ms));
  // Closing it does not write off the new session.
  first->close();
  EXPECT_FALSE(stateOf(*watcher, idOf(2), 700ms));
}

TEST_P(HubTest, RelayReachesOnlyItsTargetAndChecksTheSender) {
  auto a = loggedIn(1);
  auto b = loggedIn(2);
  auto c = loggedIn(3);
  auto typing = [](std::int32_t to, std::int32_t from) {
    std::vector<std::uint8_t> m(81, 0);
    m[0] = cmdTyping;
    pokeInt32(std::span(m).subspan(1), 0, to);
    pokeInt32(std::span(m).subspan(1), 4, from);
    m[9] = 1;
    return m;
  };
  ASSERT_TRUE(a->send(typing(idOf(2), idOf(1))));
  auto got = b->receiveCode(cmdTyping, 3s);
  ASSERT_TRUE(got);
  auto sent = typing(idOf(2), idOf(1));
  EXPECT_EQ(got->payload, std::vector<std::uint8_t>(sent.begin() + 1, sent.end()));

  // A forged sender, a relay to somebody offline and one from a connection that never logged in
  // all disappear.
  a->send(typing(idOf(2), idOf(3)));
  a->send(typing(idOf(5), idOf(1)));
  auto stranger = client();
  stranger->send(typing(idOf(2), idOf(1)));
  EXPECT_FALSE(b->receiveCode(cmdTyping, 700ms));
  EXPECT_FALSE(c->receiveCode(cmdTyping, 100ms));

  // Records that carry no sender ID still need a logged-in connection.
  std::vector<std::uint8_t> cancel(89, 0);
  cancel[0] = cmdFileCancel;
  pokeInt32(std::span(cancel).subspan(1), 0, idOf(3));
  stranger->send(cancel);
  EXPECT_FALSE(c->receiveCode(cmdFileCancel, 500ms));
  a->send(cancel);
  EXPECT_TRUE(c->receiveCode(cmdFileCancel, 3s));

  // Chat messages go to the receiver by the first Integer.
  TChatMessage chat;
  chat.ReceiverID = idOf(3);
  chat.SenderID = idOf(2);
  chat.Text = "cipher..";
  chat.Stamp = 42;
  b->send(cmdChatMessage, chat);
  auto m = c->receiveCode(cmdChatMessage, 3s);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->as<TChatMessage>().Stamp, 42);
}

TEST_P(HubTest, StateChangesAreBroadcastOnlyForOneself) {
  auto a = loggedIn(1);
  auto b = loggedIn(2);
  TStateInfo s;
  s.UserID = idOf(1);
  s.StateText = "离开";
  s.StateFlag = 1;
  a->send(cmdUserState, s);
  for (auto* c : {a.get(), b.get()}) {
    auto got = stateOf(*c, idOf(1));
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, s);  // the 28 bytes as sent, flag included
  }
  s.UserID = idOf(2);
  s.StateText = "冒充";
  a->send(cmdUserState, s);
  EXPECT_FALSE(stateOf(*b, idOf(2), 700ms));

  // A newcomer's directory shows the new state.
  auto c = client();
  auto out = c->login("user3", "pass");
  EXPECT_EQ(out.accounts[0].StateText, "离开");
}

// A burst of changes reaches an idle receiver (written at once) and one whose directory is still
// going out (queued behind it) in the order they were made, ending with the last.
TEST_P(HubTest, StateChangesArriveInOrderAtIdleAndBusyReceivers) {
  auto a = loggedIn(1);
  auto b = loggedIn(2);
  auto change = [&](int k) { sendState(*a, 1, "s" + std::to_string(k)); };
  change(0);
  ASSERT_EQ(stateOf(*b, idOf(1))->StateText, "s0");  // past the login guard
  const int last = GetParam() ? 40 : 400;  // paced: 30 ms after each
  auto c = client();
  TLoginInfo info;
  info.UserCode = "user3";
  info.Password = "pass";
  info.Version = ProtocolVersion;
  info.StateText = kOnlineText;
  ASSERT_TRUE(c->send(cmdLogin, info));
  ASSERT_TRUE(c->receiveCode(cmdLoginResult, 5s));  // paced, its directory is still going out
  for (int k = 1; k <= last; ++k) change(k);
  for (auto* w : {b.get(), c.get()}) {
    int seen = w == b.get() ? 0 : -1;
    while (seen < last) {
      auto m = w->receive(10s);
      ASSERT_TRUE(m) << "stopped after s" << seen;
      if (m->code != cmdUserState || m->as<TStateInfo>().UserID != idOf(1)) continue;
      int k = std::stoi(m->as<TStateInfo>().StateText.substr(1));
      EXPECT_GT(k, seen) << "s" << k << " after s" << seen;
      seen = k;
    }
  }
}

TEST_P(HubTest, DisconnectIsToldToTheOthers) {
  auto a = loggedIn(1);
  auto b = loggedIn(2);
  ASSERT_EQ(stateOf(*a, idOf(2))->StateText, "联机");
  b->close();
  auto off = stateOf(*a, idOf(2));
  ASSERT_TRUE(off);
  EXPECT_EQ(off->StateText, "断开");
  EXPECT_FALSE(off->HasAudioDevice);
}

// Broadcasts wait briefly for the receiver's next write: with no other traffic the flush still
// delivers them, and a login followed at once by the disconnect arrives in that order, many
// times over (never the online state last).
TEST_P(HubTest, ALoginAndItsDisconnectReachAnIdleReceiverInOrder) {
  auto a = loggedIn(1);
  for (int round = 0; round < (GetParam() ? 3 : 30); ++round) {
    SCOPED_TRACE(round);
    {
      auto b = client();
      ASSERT_TRUE(b->login("user2", "pass").result.Success);
    }  // closed at once
    auto on = stateOf(*a, idOf(2));
    ASSERT_TRUE(on);
    EXPECT_EQ(on->StateText, "联机");
    auto off = stateOf(*a, idOf(2));
    ASSERT_TRUE(off);
    EXPECT_EQ(off->StateText, "断开");
  }
}

TEST_P(HubTest, UnknownCodeClosesTheConnection) {
  auto a = loggedIn(1);
  a->send(std::vector<std::uint8_t>{40, 1, 2, 3});
  EXPECT_TRUE(a->waitClosed(5s));
  auto b = loggedIn(2);  // the server goes on
  EXPECT_TRUE(b->connected());
}

TEST_P(HubTest, RenameReachesEveryoneAndChangesThePassword) {
  auto a = loggedIn(1);
  auto b = loggedIn(2);
  TNamePassword np;
  np.UserID = idOf(1);
  np.UserName = "王五";
  np.Password = "newpw";
  a->send(cmdChangeNamePassword, np);
  for (auto* c : {a.get(), b.get()}) {
    auto r = c->receiveCode(cmdUserRenamed, 3s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->as<TUserRenamed>().UserID, idOf(1));
    EXPECT_EQ(r->as<TUserRenamed>().UserName, "王五");
  }
  auto c = client();
  EXPECT_FALSE(c->login("user1", "pass").result.Success);
  auto d = client();
  auto out = d->login("user1", "newpw");
  ASSERT_TRUE(out.result.Success);
  EXPECT_EQ(out.accounts[0].UserName, "王五");

  // Spaces keep the password; another account's record is refused.
  np.Password = "   ";
  np.UserName = "Wang";
  d->send(cmdChangeNamePassword, np);
  ASSERT_TRUE(b->receiveCode(cmdUserRenamed, 3s));
  np.UserID = idOf(2);
  np.UserName = "hijack";
  d->send(cmdChangeNamePassword, np);
  EXPECT_FALSE(b->receiveCode(cmdUserRenamed, 700ms));
  std::lock_guard lock(store->m);
  ASSERT_EQ(store->changes.size(), 2u);
  EXPECT_EQ(store->changes[1].password, "<kept>");
}

TEST_P(HubTest, ADatabaseErrorOnRenameGetsNoAnswer) {
  auto a = loggedIn(1);
  store->failChanges = true;
  TNamePassword np;
  np.UserID = idOf(1);
  np.UserName = "X";
  a->send(cmdChangeNamePassword, np);
  EXPECT_FALSE(a->receiveCode(cmdUserRenamed, 700ms));
  a->send(cmdHeartbeat, THeartbeat{0});  // the connection reads on
  EXPECT_TRUE(a->receiveCode(cmdHeartbeat, 3s));
}

TEST_P(HubTest, ReloadCarriesSessionsAndTellsDeletedAccounts) {
  auto a = loggedIn(1);
  auto gone = loggedIn(8);
  // The notice goes by UDP to the address and port the server sees the TCP connection at.
  asio::io_context local;
  asio::ip::udp::socket listener(local, {asio::ip::make_address_v4("127.0.0.1"), gone->localPort()});

  hub->setDirectory(makeDirectory(7));
  auto notice = receiveDatagram(listener.native_handle(), 5000);
  ASSERT_TRUE(notice);
  ASSERT_EQ(notice->size(), 669u);
  EXPECT_EQ((*notice)[0], cmdLoginResult);
  auto r = decode<TLoginResult>(std::span<const std::uint8_t>(*notice).subspan(1));
  EXPECT_FALSE(r.Success);
  EXPECT_EQ(r.Message, "您所使用的帐号已被删除！");

  // user1 kept its session: relays still reach it, and a newcomer sees it online.
  auto b = loggedIn(2);
  std::vector<std::uint8_t> stop(9, 0);
  stop[0] = cmdAudioStop;
  pokeInt32(std::span(stop).subspan(1), 0, idOf(1));
  pokeInt32(std::span(stop).subspan(1), 4, idOf(2));
  b->send(stop);
  EXPECT_TRUE(a->receiveCode(cmdAudioStop, 3s));
}

TEST_P(HubTest, OnlineCheckWritesOffTheSilentAndAHeartbeatBringsThemBack) {
  auto a = loggedIn(1);
  auto b = loggedIn(2);
  std::this_thread::sleep_for(600ms);  // beyond twice the (shortened) interval
  a->send(cmdHeartbeat, THeartbeat{0});
  ASSERT_TRUE(a->receiveCode(cmdHeartbeat, 3s));
  hub->onlineCheck();
  auto off = stateOf(*a, idOf(2));
  ASSERT_TRUE(off);
  EXPECT_EQ(off->StateText, "断开");
  EXPECT_FALSE(b->peerClosed());
  // Its next heartbeat, whatever position it names, brings exactly its own account back.
  b->send(cmdHeartbeat, THeartbeat{7});
  auto on = stateOf(*a, idOf(2));
  ASSERT_TRUE(on);
  EXPECT_EQ(on->StateText, "联机");
  EXPECT_FALSE(stateOf(*a, idOf(8), 500ms));
}

TEST_P(HubTest, UdpEndpoint) {
  asio::io_context local;
  asio::ip::udp::socket peer(local, {asio::ip::make_address_v4("127.0.0.1"), 0});
  asio::ip::udp::socket other(local, {asio::ip::make_address_v4("127.0.0.1"), 0});
  asio::ip::udp::endpoint server(asio::ip::make_address_v4("127.0.0.1"), port);
  auto recv = [](asio::ip::udp::socket& s, int ms = 3000) { return receiveDatagram(s.native_handle(), ms); };

  // The echo fills in the public address and leaves the rest alone.
  TAddressEcho e;
  e.UserID = 7;
  e.LocalIP = "192.168.0.7";
  e.LocalPort = 4000;
  peer.send_to(asio::buffer(buildMessage(cmdAddressEcho, e)), server);
  auto echo = recv(peer);
  ASSERT_TRUE(echo);
  ASSERT_EQ(echo->size(), 45u);
  auto back = decode<TAddressEcho>(std::span<const std::uint8_t>(*echo).subspan(1));
  EXPECT_EQ(back.UserID, 7);
  EXPECT_EQ(back.LocalIP, "192.168.0.7");
  EXPECT_EQ(back.LocalPort, 4000);
  EXPECT_EQ(back.PublicIP, "127.0.0.1");
  EXPECT_EQ(back.PublicPort, peer.local_endpoint().port());

  // Hole-punching packets are forwarded untouched, but only to an address that registered.
  TPeerConnect pc;
  pc.TargetID = 7;
  pc.SenderID = 9;
  pc.TargetPublicIP = "127.0.0.1";
  pc.TargetPublicPort = peer.local_endpoint().port();
  pc.SentToIP = "127.0.0.1";
  pc.SentToPort = port;
  auto packet = buildMessage(cmdPeerConnect, pc);
  other.send_to(asio::buffer(packet), server);
  auto fwd = recv(peer);
  ASSERT_TRUE(fwd);
  EXPECT_EQ(*fwd, packet);

  pc.TargetPublicPort = other.local_endpoint().port();  // never echoed
  other.send_to(asio::buffer(buildMessage(cmdPeerConnect, pc)), server);
  EXPECT_FALSE(recv(other, 500));

  // An old client's state datagram gets the old-version answer; an oversized datagram nothing.
  std::vector<std::uint8_t> state(29, 0);
  state[0] = cmdUserState;
  other.send_to(asio::buffer(state), server);
  auto old = recv(other);
  ASSERT_TRUE(old);
  ASSERT_EQ(old->size(), 669u);
  EXPECT_EQ(decode<TLoginResult>(std::span<const std::uint8_t>(*old).subspan(1)).Message,
            "你的程序太老了，请从服务器下载最新版程序！");
  std::vector<std::uint8_t> big(3000, 0);
  big[0] = cmdAddressEcho;
  other.send_to(asio::buffer(big), server);
  EXPECT_FALSE(recv(other, 500));
}

TEST_P(HubTest, MessagesForOfflineUsersAreStoredAndDeliveredAtLogin) {
  auto a = loggedIn(1);
  TChatMessage chat;
  chat.ReceiverID = idOf(4);
  chat.SenderID = idOf(1);
  chat.Text = "12345678";
  chat.Stamp = 555;
  chat.RoomCount = 1;
  chat.Room[0] = idOf(4);
  a->send(cmdChatMessage, chat);
  auto ack = a->receiveCode(cmdMessageStored, 3s);
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->as<TMessageAck>(), (TMessageAck{idOf(1), idOf(4), 8, 555}));

  // A message the store could not keep is not acknowledged: the sender still has it.
  services->failStore = true;
  chat.Stamp = 556;
  a->send(cmdChatMessage, chat);
  EXPECT_FALSE(a->receiveCode(cmdMessageStored, 500ms));
  services->failStore = false;

  // At login the stored message follows the directory and the own presence, with Stamp 0.
  auto d = client();
  auto out = d->login("user4", "pass");
  ASSERT_TRUE(out.complete);
  auto m = d->receiveCode(cmdChatMessage, 3s);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->as<TChatMessage>().Stamp, 0);
  EXPECT_EQ(m->as<TChatMessage>().Text, "12345678");
}

TEST_P(HubTest, UndeliverableMessageChecksTheReceiver) {
  auto a = loggedIn(1);
  auto b = loggedIn(2);
  ASSERT_TRUE(stateOf(*a, idOf(2)));
  TChatMessage chat;
  chat.ReceiverID = idOf(2);
  chat.SenderID = idOf(1);
  chat.Text = "x";
  chat.Stamp = kUndeliveredStamp;
  // The receiver was heard from just now: the message is stored, not forwarded, nobody told.
  b->send(cmdHeartbeat, THeartbeat{1});
  ASSERT_TRUE(b->receiveCode(cmdHeartbeat, 3s));
  a->send(cmdChatMessage, chat);
  EXPECT_FALSE(b->receiveCode(cmdChatMessage, 200ms));
  EXPECT_FALSE(a->receiveCode(cmdMessageStored, 100ms));
  {
    std::lock_guard lock(services->mu);
    EXPECT_EQ(services->stored.size(), 1u);
  }
  // Silent for longer than the limit: written off for everybody.
  std::this_thread::sleep_for(400ms);
  a->send(cmdChatMessage, chat);
  auto off = stateOf(*a, idOf(2));
  ASSERT_TRUE(off);
  EXPECT_EQ(off->StateText, "断开");
}

TEST_P(HubTest, OfficeRequestsReachTheServicesAsTheRequester) {
  auto stranger = client();
  TWorkData w;
  w.Title = "周报";
  w.UserID = idOf(5);  // whatever the record claims
  stranger->send(cmdWorkSave, w);
  EXPECT_FALSE(stranger->receiveCode(cmdWorkSave, 500ms));  // not before login
  auto a = loggedIn(3);
  a->send(cmdWorkSave, w);
  auto info = a->receiveCode(cmdWorkSave, 3s);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->as<TWorkInfo>().UserID, idOf(3));
  EXPECT_EQ(info->as<TWorkInfo>().UserName, "User 3");
}

TEST_P(HubTest, EveryEleventhHeartbeatPushesSystemMessages) {
  auto a = loggedIn(1);
  std::this_thread::sleep_for(100ms);  // the login's last pause: its guard still holds
  for (int i = 0; i < 10; ++i) {
    a->send(cmdHeartbeat, THeartbeat{0});
    ASSERT_TRUE(a->receiveCode(cmdHeartbeat, 3s));
  }
  EXPECT_FALSE(a->receiveCode(cmdSysMsgItem, 100ms));
  a->send(cmdHeartbeat, THeartbeat{0});
  EXPECT_TRUE(a->receiveCode(cmdSysMsgItem, 3s));
}

INSTANTIATE_TEST_SUITE_P(Pacing, HubTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? std::string("Paced") : std::string("Unpaced"); });

// A client that stops reading is cut off; the others go on.
// A directory large enough that a presence change written at once is shared with the fan-out
// helper: receivers in different shares get every change in order, and a message the changer
// sends next reaches them after the last change.
class LargeDirectoryTest : public HubTest {
  void SetUp() override { start(false, 3000); }
};

TEST_F(LargeDirectoryTest, AChangeWrittenInSharesReachesEveryoneInOrder) {
  auto a = loggedIn(1);
  std::vector<std::pair<int, std::unique_ptr<WireClient>>> watchers;
  for (int k : {2, 1600, 3000}) watchers.emplace_back(k, loggedIn(k));
  auto change = [&](int k) { sendState(*a, 1, "s" + std::to_string(k)); };
  change(0);
  for (auto& [k, w] : watchers) ASSERT_EQ(stateOf(*w, idOf(1))->StateText, "s0") << "user" << k;
  const int last = 200;
  for (int j = 1; j <= last; ++j) change(j);
  for (auto& [k, w] : watchers) {
    TChatMessage chat;
    chat.ReceiverID = idOf(k);
    chat.SenderID = idOf(1);
    chat.Text = "after";
    chat.Stamp = 7;
    a->send(cmdChatMessage, chat);
  }
  for (auto& [k, w] : watchers) {
    int seen = 0;
    for (;;) {
      auto m = w->receive(10s);
      ASSERT_TRUE(m) << "user" << k << " stopped after s" << seen;
      if (m->code == cmdChatMessage) {
        EXPECT_EQ(seen, last) << "user" << k << ": the message came before the last change";
        break;
      }
      if (m->code != cmdUserState || m->as<TStateInfo>().UserID != idOf(1)) continue;
      const int j = std::stoi(m->as<TStateInfo>().StateText.substr(1));
      ASSERT_EQ(j, seen + 1) << "user" << k;
      seen = j;
    }
  }
}

class SlowReaderTest : public HubTest {
  void SetUp() override { start(false, 8, 256 * 1024); }
};

TEST_F(SlowReaderTest, IsCutOffWithoutHurtingOthers) {
  std::mutex m;
  std::vector<std::string> failures;
  hub->setFailureLog([&](int, const std::string& account, const std::string& error) {
    std::lock_guard lock(m);
    failures.push_back(account + ": " + error);
  });
  auto watcher = loggedIn(1);
  auto sender = loggedIn(2);
  auto slow = loggedIn(3);
  ASSERT_TRUE(stateOf(*watcher, idOf(3)));  // its login, not what is looked for below
  std::vector<std::uint8_t> block(1409, 0x5A);
  block[0] = cmdFileData;
  pokeInt32(std::span(block).subspan(1), 0, idOf(3));
  bool cut = false;
  for (int i = 0; i < 20000 && !cut; ++i) {
    ASSERT_TRUE(sender->send(block));
    if (i % 500 == 499) {
      while (auto m = watcher->receive(1ms))
        if (m->code == cmdUserState && m->as<TStateInfo>().UserID == idOf(3) && m->as<TStateInfo>().StateText == "断开")
          cut = true;
    }
  }
  if (!cut) {
    auto off = stateOf(*watcher, idOf(3));
    cut = off && off->StateText == "断开";
  }
  EXPECT_TRUE(cut);
  sender->send(cmdHeartbeat, THeartbeat{1});
  EXPECT_TRUE(sender->receiveCode(cmdHeartbeat, 3s));
  // The log says whom and why.
  std::lock_guard lock(m);
  ASSERT_FALSE(failures.empty());
  EXPECT_EQ(failures[0].rfind("user3: ", 0), 0u) << failures[0];
  EXPECT_NE(failures[0].find("MaxQueueKB"), std::string::npos) << failures[0];
}

// While one client receives a long paced directory, the others are served at once.
class PacedDirectoryTest : public HubTest {
  void SetUp() override { start(true, 3); }
};

TEST_F(PacedDirectoryTest, OtherClientsAreNotHeldUp) {
  auto b = loggedIn(1);
  auto c = loggedIn(2);
  // The newcomer's directory: 2 000 accounts, 30 ms apart, a minute at least. Whatever had to wait
  // for its end would miss the generous waits below.
  hub->setDirectory(makeDirectory(2000));
  auto a = client();
  TLoginInfo info;
  info.UserCode = "user3";
  info.Password = "pass";
  info.StateText = "联机";
  a->send(cmdLogin, info);
  ASSERT_TRUE(a->receiveCode(cmdLoginResult, 30s));

  b->send(cmdHeartbeat, THeartbeat{0});
  ASSERT_TRUE(b->receiveCode(cmdHeartbeat, 30s));
  std::vector<std::uint8_t> typing(81, 0);
  typing[0] = cmdTyping;
  pokeInt32(std::span(typing).subspan(1), 0, idOf(2));
  pokeInt32(std::span(typing).subspan(1), 4, idOf(1));
  b->send(typing);
  ASSERT_TRUE(c->receiveCode(cmdTyping, 30s));

  // The newcomer's directory is still under way (it is paced, not sent at once).
  int users = 0;
  while (auto m = a->receive(0ms))
    if (m->code == cmdUserItem) ++users;
  EXPECT_LT(users, 2000);
}

TEST_P(HubTest, AnUnknownNameCostsAPasswordCheckToo) {
  auto c = client();
  EXPECT_EQ(c->login("nobody", "pass").result.Message, "请检查用户名和密码！");
  EXPECT_EQ(store->nobodyChecks, 1);
  auto d = client();
  EXPECT_EQ(d->login("user2", "wrong").result.Message, "请检查用户名和密码！");
  EXPECT_EQ(store->nobodyChecks, 1) << "a known name is checked against its own hash";
}

// A login storm fills the password checks' queue: what does not fit is told and closed.
class LoginQueueTest : public HubTest {
  void SetUp() override { start(false); }
  void tweak(SessionSettings& s) override {
    s.loginThreads = 1;
    s.loginQueue = 2;
  }
};

TEST_F(LoginQueueTest, ExcessLoginsAreAnsweredBusyAndClosed) {
  store->slowChecks = true;
  std::vector<std::unique_ptr<WireClient>> cs;
  TLoginInfo info;
  info.UserCode = "user1";
  info.Password = "wrong";
  for (int i = 0; i < 6; ++i) {
    cs.push_back(client());
    cs.back()->send(cmdLogin, info);
  }
  int busy = 0, refused = 0;
  for (auto& c : cs) {
    auto m = c->receiveCode(cmdLoginResult, 10s);
    ASSERT_TRUE(m);
    auto text = m->as<TLoginResult>().Message;
    if (text == "服务器忙，请稍后再登录！") ++busy;
    if (text == "请检查用户名和密码！") ++refused;
    EXPECT_TRUE(c->waitClosed(5s));
  }
  EXPECT_GE(busy, 1);
  EXPECT_GE(refused, 2) << "one in the check and the queue's two are answered as usual";
  EXPECT_EQ(busy + refused, 6);
}

// The echo table is bounded: a flood of echoes pushes out the oldest entries, not all of them.
class SmallEchoTableTest : public HubTest {
  void SetUp() override { start(false); }
  void tweak(SessionSettings& s) override { s.echoEntries = 4; }
};

TEST_F(SmallEchoTableTest, EchoesPastTheBoundEvictTheOldest) {
  asio::io_context local;
  asio::ip::udp::endpoint server(asio::ip::make_address_v4("127.0.0.1"), port);
  std::vector<std::unique_ptr<asio::ip::udp::socket>> peers;
  for (int i = 0; i < 5; ++i) {
    peers.push_back(std::make_unique<asio::ip::udp::socket>(local, asio::ip::udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0)));
    peers.back()->send_to(asio::buffer(buildMessage(cmdAddressEcho, TAddressEcho{})), server);
    ASSERT_TRUE(receiveDatagram(peers.back()->native_handle(), 3000));  // in this order
  }
  auto forwardTo = [&](int k) {
    TPeerConnect pc;
    pc.TargetPublicIP = "127.0.0.1";
    pc.TargetPublicPort = peers[k]->local_endpoint().port();
    peers[(k + 1) % 5]->send_to(asio::buffer(buildMessage(cmdPeerConnect, pc)), server);
    return receiveDatagram(peers[k]->native_handle(), 500).has_value();
  };
  EXPECT_FALSE(forwardTo(0)) << "the oldest went";
  for (int k = 1; k < 5; ++k) EXPECT_TRUE(forwardTo(k)) << k;
}

TEST(AddressFilter, WholeComponentsOnly) {
  struct Case {
    const char* address;
    const char* list;
    bool match;
  } cases[] = {
      {"192.168.1.23", "192.168.1", true},
      {"2.168.1.5", "192.168.1", false},
      {"192.168.10.5", "192.168.1", false},
      {"10.0.0.1", "192.168.1;10.0.0", true},
      {"10.0.0.1", "192.168.1, 10", true},
      {"10.0.0.1", " 172.16 \t 10.0.", true},
      {"192.168.1.23", "192.168.1.23", true},
      {"192.168.1.24", "192.168.1.23", false},
      {"127.0.0.1", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(addressMatches(c.address, c.list), c.match) << c.address << " in " << c.list;
}

class FilteredHubTest : public HubTest {
  void SetUp() override { start(false); }
  void tweak(SessionSettings& s) override { s.allowedIP = "10.1"; }
};

TEST_F(FilteredHubTest, RefusedNetworkIsClosedUnread) {
  auto c = client();
  EXPECT_TRUE(c->waitClosed(5s));
}

}  // namespace

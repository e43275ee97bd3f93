// Three mirelo-server nodes on one PostgreSQL database, joined through a real Redis, with real
// protocol clients: presence, renames and chat across nodes, a take-over by a second login on
// another node, a stored message delivered at a login elsewhere, a killed node and a Redis that
// goes away and comes back. Skips without PostgreSQL or Redis (scripts/services.sh starts both).
#include <algorithm>
#include <gtest/gtest.h>

#include <asio.hpp>
#include <hiredis/hiredis.h>

#include <csignal>
#include <poll.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "server/core/db.h"
#include "server/testing/server_process.h"
#include "tools/wireclient/wire_client.h"

using namespace mirelo;
using namespace mirelo::server;
using mirelo::testing::LoginOutcome;
using mirelo::testing::Message;
using mirelo::testing::WireClient;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Short figures so that a dead node is written off within seconds: keys live 3 s, renewed every
// second, and nodes look for silent ones twice a second.
constexpr int kOwnerTtlMs = 3000;

// Whether every thread of `pid` shows as stopped within a few seconds.
bool everyThreadStopped(pid_t pid) {
  namespace fs = std::filesystem;
  for (int i = 0; i < 500; ++i) {
    bool all = true;
    std::error_code ec;
    for (const auto& t : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
      std::ifstream in(t.path() / "stat");
      std::string line;
      std::getline(in, line);
      const auto close = line.rfind(')');
      if (close == std::string::npos || close + 2 >= line.size() || line[close + 2] != 'T') all = false;
    }
    if (!ec && all) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Empties the bus between tests, as its administrator (the nodes' ACL user may not).
bool flushRedis(const std::string& address) {
  auto colon = address.rfind(':');
  redisContext* c = redisConnect(address.substr(0, colon).c_str(), std::atoi(address.c_str() + colon + 1));
  if (!c || c->err) {
    if (c) redisFree(c);
    return false;
  }
  if (const std::string admin = env("MIRELO_TEST_REDIS_ADMIN_PASSWORD"); !admin.empty()) {
    auto* a = static_cast<redisReply*>(redisCommand(c, "AUTH %s", admin.c_str()));
    const bool in = a && a->type != REDIS_REPLY_ERROR;
    if (a) freeReplyObject(a);
    if (!in) {
      redisFree(c);
      return false;
    }
  }
  auto* r = static_cast<redisReply*>(redisCommand(c, "FLUSHALL"));
  const bool ok = r && r->type != REDIS_REPLY_ERROR;
  if (r) freeReplyObject(r);
  redisFree(c);
  return ok;
}

TChatMessage chat(std::int32_t from, std::int32_t to, const std::string& text, std::int32_t stamp) {
  TChatMessage m;
  m.SenderID = from;
  m.ReceiverID = to;
  m.Text = text;
  m.TextLength = static_cast<std::int32_t>(text.size());
  m.SendTime = 45000.5;
  m.Stamp = stamp;
  m.FontName = "SimSun";
  m.FontSize = 10;
  return m;
}

class Cluster : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* redis = std::getenv("MIRELO_TEST_REDIS");
    if (!redis || !std::getenv("MIRELO_TEST_PG")) MIRELO_MISSING("PostgreSQL or Redis is not available (see scripts/services.sh)");
    redis_ = redis;
    ASSERT_TRUE(flushRedis(redis_)) << "Redis at " << redis_ << " does not answer";
    const auto bin = test::serverBinary(MIRELO_SERVER_BIN);
    for (const char* name : {"a", "b", "c"}) {
      test::ProgramOptions opt = nodeOptions(name, credentials());
      if (nodes_.empty()) {
        auto first = test::ServerProgram::create(bin, "postgresql", opt, "mirelo_cluster_");
        if (!first) MIRELO_MISSING("PostgreSQL is not available");
        nodes_.push_back(std::move(first));
      } else {
        nodes_.push_back(test::ServerProgram::createSharing(bin, *nodes_.front(), opt, "mirelo_cluster_"));
      }
    }
    for (auto& n : nodes_) n->start();
    // Each node has joined the bus once the others can see it: wait for the join lines.
    for (auto& n : nodes_) {
      bool joined = false;
      for (int i = 0; i < 600 && !(joined = test::readLogs(n->home()).find("集群节点") != std::string::npos); ++i)
        std::this_thread::sleep_for(50ms);
      ASSERT_TRUE(joined) << n->home() << ": the node never joined the bus";
    }
    std::this_thread::sleep_for(300ms);
  }

  // The bus's address and the node's name, short ownership figures, and `auth` ("RedisUser=…" lines).
  test::ProgramOptions nodeOptions(const std::string& name, const std::string& auth) const {
    test::ProgramOptions opt;
    opt.serverInfo = "Pacing=0\r\n";
    opt.moreSections = std::string("[Cluster]\r\nRedis=") + redis_ + "\r\nNodeName=" + name + "\r\nOwnerTtl=" +
                       std::to_string(kOwnerTtlMs) + "\r\nRefreshInterval=1000\r\nSweepInterval=500\r\n" + auth;
    return opt;
  }
  // The ACL user and password the test scripts' Redis gives the servers.
  static std::string credentials() {
    std::string auth;
    if (!env("MIRELO_TEST_REDIS_USER").empty()) auth += "RedisUser=" + env("MIRELO_TEST_REDIS_USER") + "\r\n";
    if (!env("MIRELO_TEST_REDIS_PASSWORD").empty()) auth += "RedisPassword=" + env("MIRELO_TEST_REDIS_PASSWORD") + "\r\n";
    return auth;
  }

  void TearDown() override {
    // The Redis of the other tests stays up whatever this one did to it.
    if (redisStopped_) startRedis();
  }

  std::unique_ptr<WireClient> login(int node, int user, LoginOutcome* outcome = nullptr, const std::string& pw = "pass") {
    auto c = std::make_unique<WireClient>();
    EXPECT_TRUE(c->connect("127.0.0.1", nodes_[node]->port()));
    auto out = c->login("user" + std::to_string(user), pw, 30s);
    EXPECT_TRUE(out.result.Success) << "user" << user << " on node " << node << ": " << out.result.Message;
    EXPECT_TRUE(out.complete);
    for (const auto& e : out.accounts) ids_[e.UserCode] = e.UserID;
    if (outcome) *outcome = out;
    return c;
  }

  std::int32_t id(int user) { return ids_.at("user" + std::to_string(user)); }

  // The next presence of `user` that `c` is shown.
  std::string stateOf(WireClient& c, int user, std::chrono::milliseconds t = 10s) {
    auto s = c.receiveState(id(user), t);
    return s ? s->StateText : "(none)";
  }

  void stopRedis() {
    ASSERT_EQ(std::system(std::getenv("MIRELO_TEST_REDIS_STOP")), 0);
    redisStopped_ = true;
  }
  void startRedis() {
    if (std::system(std::getenv("MIRELO_TEST_REDIS_START")) == 0) redisStopped_ = false;
  }
  bool canRestartRedis() const { return std::getenv("MIRELO_TEST_REDIS_STOP") && std::getenv("MIRELO_TEST_REDIS_START"); }

  bool logsContain(int node, const std::string& text, std::chrono::milliseconds t) {
    for (auto end = Clock::now() + t; Clock::now() < end; std::this_thread::sleep_for(100ms))
      if (test::readLogs(nodes_[node]->home()).find(text) != std::string::npos) return true;
    return false;
  }

  std::string redis_;
  bool redisStopped_ = false;
  std::vector<std::unique_ptr<test::ServerProgram>> nodes_;
  std::map<std::string, std::int32_t> ids_;
};

TEST_F(Cluster, PresenceRenamesAndChatAcrossNodes) {
  auto one = login(0, 1);
  auto two = login(1, 2);
  EXPECT_EQ(stateOf(*one, 2), "联机");
  // A login on the third node sees both in its directory with their addresses.
  LoginOutcome out;
  auto three = login(2, 3, &out);
  for (int u : {1, 2}) {
    auto it = std::find_if(out.accounts.begin(), out.accounts.end(),
                           [&](const TEmployeeInfo& e) { return e.UserCode == "user" + std::to_string(u); });
    ASSERT_NE(it, out.accounts.end());
    EXPECT_EQ(it->StateText, "联机") << "user" << u;
    EXPECT_EQ(it->PeerIP, "127.0.0.1") << "user" << u;
  }
  EXPECT_EQ(stateOf(*one, 3), "联机");
  EXPECT_EQ(stateOf(*two, 3), "联机");

  // A state change and a rename on node b reach a and c.
  TStateInfo busy;
  busy.UserID = id(2);
  busy.StateText = "忙碌";
  two->send(cmdUserState, busy);
  EXPECT_EQ(stateOf(*one, 2), "忙碌");
  EXPECT_EQ(stateOf(*three, 2), "忙碌");
  TNamePassword np;
  np.UserID = id(2);
  np.UserName = "王五 (b)";
  np.Password = "n3w-pass";
  two->send(cmdChangeNamePassword, np);
  for (auto* c : {one.get(), three.get()}) {
    auto r = c->receiveCode(cmdUserRenamed, 10s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->as<TUserRenamed>().UserName, "王五 (b)");
  }

  // Chat both ways across nodes: every message once, in order.
  constexpr int kCount = 300;
  for (int i = 1; i <= kCount; ++i) {
    one->send(cmdChatMessage, chat(id(1), id(2), "a->b " + std::to_string(i), i));
    three->send(cmdChatMessage, chat(id(3), id(1), "c->a " + std::to_string(i), i));
  }
  auto collect = [&](WireClient& c, std::int32_t from) {
    std::vector<std::int32_t> stamps;
    while (auto m = c.receiveCode(cmdChatMessage, 3s)) {
      auto msg = m->as<TChatMessage>();
      EXPECT_EQ(msg.SenderID, from);
      stamps.push_back(msg.Stamp);
    }
    return stamps;
  };
  std::vector<std::int32_t> want(kCount);
  for (int i = 0; i < kCount; ++i) want[i] = i + 1;
  EXPECT_EQ(collect(*two, id(1)), want);
  EXPECT_EQ(collect(*one, id(3)), want);
  // Every one of them was taken on the receipt of its node (they come back in batches): none
  // waited out the receipt time and went to the offline store besides.
  for (auto& n : nodes_) EXPECT_EQ(test::readLogs(n->home()).find("没有回执"), std::string::npos) << n->home();

  // Leaving shows offline everywhere; the new password then works on another node.
  two.reset();
  EXPECT_EQ(stateOf(*one, 2), "断开");
  EXPECT_EQ(stateOf(*three, 2), "断开");
  auto back = login(2, 2, nullptr, "n3w-pass");
}

TEST_F(Cluster, SecondLoginOnAnotherNodeTakesTheAccountOver) {
  auto watcher = login(2, 1);
  auto first = login(0, 2);
  EXPECT_EQ(stateOf(*watcher, 2), "联机");
  auto second = login(1, 2);
  auto kicked = first->receiveCode(cmdLoginResult, 10s);
  ASSERT_TRUE(kicked);
  EXPECT_EQ(kicked->as<TLoginResult>().Message, "相同的用户在其它位置刚刚登录！");
  EXPECT_EQ(stateOf(*watcher, 2), "联机");
  // The old node shows it held by the new node now.
  LoginOutcome out;
  auto stillOnA = login(0, 3, &out);
  const auto held = std::find_if(out.accounts.begin(), out.accounts.end(), [&](const auto& e) { return e.UserID == id(2); });
  ASSERT_NE(held, out.accounts.end()) << "the account is missing from the list of the old node";
  EXPECT_EQ(held->StateText, "联机");
  watcher->send(cmdChatMessage, chat(id(1), id(2), "to the new login", 77));
  auto got = second->receiveCode(cmdChatMessage, 10s);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->as<TChatMessage>().Stamp, 77);
  stillOnA->send(cmdChatMessage, chat(id(3), id(2), "from node a", 78));
  got = second->receiveCode(cmdChatMessage, 10s);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->as<TChatMessage>().Stamp, 78);
  EXPECT_FALSE(first->receiveCode(cmdChatMessage, 500ms));
  // The written-off connection no longer speaks for the account.
  TStateInfo s;
  s.UserID = id(2);
  s.StateText = "离开";
  first->send(cmdUserState, s);
  EXPECT_EQ(watcher->receiveState(id(2), 1s), std::nullopt);
}

TEST_F(Cluster, MessageStoredViaOneNodeIsDeliveredOnceAtALoginOnAnother) {
  auto sender = login(0, 1);
  sender->send(cmdChatMessage, chat(id(1), id(5), "kept for later", 4242));
  auto ack = sender->receiveCode(cmdMessageStored, 10s);
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->as<TMessageAck>().Stamp, 4242);

  LoginOutcome out;
  auto receiver = login(2, 5, &out);
  std::optional<Message> got;
  for (auto& m : out.after)
    if (m.code == cmdChatMessage) got = m;
  if (!got) got = receiver->receiveCode(cmdChatMessage, 10s);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->as<TChatMessage>().Text, "kept for later");
  receiver.reset();
  std::this_thread::sleep_for(500ms);
  // Delivered once: a login on yet another node gets nothing more.
  LoginOutcome again;
  auto second = login(1, 5, &again);
  for (auto& m : again.after) EXPECT_NE(m.code, cmdChatMessage);
  EXPECT_FALSE(second->receiveCode(cmdChatMessage, 1s));
}

// A node that still holds its channel on the bus but does not answer (stopped, or killed a
// moment ago) takes nothing: without its receipt the sending node stores the message and says so.
TEST_F(Cluster, AMessageForAFrozenNodeIsStoredNotLost) {
  auto one = login(0, 1);
  auto two = login(1, 2);
  EXPECT_EQ(stateOf(*one, 2), "联机");
  nodes_[1]->signal(SIGSTOP);
  // One thread takes the signal and stops the others: until then they run on (for milliseconds
  // on a loaded machine), and one of them could still take the message.
  ASSERT_TRUE(everyThreadStopped(nodes_[1]->process().pid()));
  one->send(cmdChatMessage, chat(id(1), id(2), "while b is frozen", 55));
  auto ack = one->receiveCode(cmdMessageStored, 10s);
  nodes_[1]->signal(SIGCONT);
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->as<TMessageAck>().Stamp, 55);
}

// Hole-punching help across nodes: a client echoes its address on node b; a packet for that
// address given to node a goes out from node b's port (the one the client's NAT lets through),
// untouched. An address that echoed nowhere gets nothing.
TEST_F(Cluster, HolePunchingPacketsReachAClientOfAnotherNode) {
  asio::io_context io;
  const auto loopback = asio::ip::make_address_v4("127.0.0.1");
  asio::ip::udp::socket onB(io, {loopback, 0}), onA(io, {loopback, 0});
  const asio::ip::udp::endpoint nodeA(loopback, static_cast<unsigned short>(nodes_[0]->port()));
  const asio::ip::udp::endpoint nodeB(loopback, static_cast<unsigned short>(nodes_[1]->port()));
  // The next datagram on `s` within `ms`, and where it came from.
  auto receive = [](asio::ip::udp::socket& s, int ms, asio::ip::udp::endpoint& from) -> std::optional<std::vector<std::uint8_t>> {
    pollfd p{s.native_handle(), POLLIN, 0};
    if (::poll(&p, 1, ms) != 1) return std::nullopt;
    std::vector<std::uint8_t> buf(2048);
    buf.resize(s.receive_from(asio::buffer(buf), from));
    return buf;
  };

  TAddressEcho e;
  e.UserID = 7;
  onB.send_to(asio::buffer(buildMessage(cmdAddressEcho, e)), nodeB);
  asio::ip::udp::endpoint from;
  auto echo = receive(onB, 5000, from);
  ASSERT_TRUE(echo);
  const auto learned = decode<TAddressEcho>(std::span<const std::uint8_t>(*echo).subspan(1));
  ASSERT_EQ(learned.PublicPort, onB.local_endpoint().port());

  TPeerConnect c;
  c.TargetID = 7;
  c.SenderID = 8;
  c.TargetPublicIP = learned.PublicIP;
  c.TargetPublicPort = learned.PublicPort;
  c.SenderPublicIP = "127.0.0.1";
  c.SenderPublicPort = onA.local_endpoint().port();
  const auto packet = buildMessage(cmdPeerConnect, c);
  // Node a hears of the echo over the bus a moment after node b answered it: sent until it
  // arrives (the client's own copies are spaced likewise).
  std::optional<std::vector<std::uint8_t>> got;
  for (int i = 0; i < 50 && !got; ++i) {
    onA.send_to(asio::buffer(packet), nodeA);
    got = receive(onB, 100, from);
  }
  ASSERT_TRUE(got) << "the packet given to node a never reached the client of node b";
  EXPECT_EQ(*got, packet);
  EXPECT_EQ(from, nodeB) << "it must leave from the port the client echoed to";

  // An address nobody echoed lately: node a forwards nothing, not even through the bus.
  c.TargetPublicPort = onA.local_endpoint().port();
  onA.send_to(asio::buffer(buildMessage(cmdPeerConnect, c)), nodeA);
  EXPECT_FALSE(receive(onA, 1000, from));
}

TEST_F(Cluster, KilledNodeIsWrittenOffAndItsUsersLogInElsewhere) {
  auto one = login(0, 1);
  auto two = login(1, 2);
  auto four = login(1, 4);
  EXPECT_EQ(stateOf(*one, 2), "联机");
  EXPECT_EQ(stateOf(*one, 4), "联机");

  nodes_[1]->signal(SIGKILL);
  const auto killed = Clock::now();
  // A message for a user of the dead node is stored (no node takes it) and the sender told.
  one->send(cmdChatMessage, chat(id(1), id(2), "while b is down", 99));
  auto ack = one->receiveCode(cmdMessageStored, 10s);
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->as<TMessageAck>().Stamp, 99);

  std::set<std::int32_t> gone;
  while (gone.size() < 2) {
    auto m = one->receiveCode(cmdUserState, 3 * kOwnerTtlMs * 1ms);
    if (!m) break;
    auto s = m->as<TStateInfo>();
    if (s.StateText == "断开" && (s.UserID == id(2) || s.UserID == id(4))) gone.insert(s.UserID);
  }
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - killed);
  EXPECT_EQ(gone.size(), 2u) << test::readLogs(nodes_[0]->home());
  std::printf("a killed node's users shown offline after %lld ms (keys live %d ms)\n",
              static_cast<long long>(took.count()), kOwnerTtlMs);

  // They log in again on another node and get what was stored meanwhile.
  LoginOutcome out;
  auto again = login(2, 2, &out);
  EXPECT_EQ(stateOf(*one, 2), "联机");
  std::optional<Message> got;
  for (auto& m : out.after)
    if (m.code == cmdChatMessage) got = m;
  if (!got) got = again->receiveCode(cmdChatMessage, 10s);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->as<TChatMessage>().Text, "while b is down");
  one->send(cmdChatMessage, chat(id(1), id(2), "to c now", 100));
  got = again->receiveCode(cmdChatMessage, 10s);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->as<TChatMessage>().Stamp, 100);
}

TEST_F(Cluster, RedisAwayEachNodeServesItsOwnThenHeals) {
  if (!canRestartRedis()) MIRELO_MISSING("the test scripts did not say how to stop and start Redis");
  auto one = login(0, 1);
  auto three = login(0, 3);
  auto two = login(1, 2);
  EXPECT_EQ(stateOf(*one, 2), "联机");

  stopRedis();
  EXPECT_TRUE(logsContain(0, "断开（", 10s)) << test::readLogs(nodes_[0]->home());
  // Node a can no longer follow b's users: it shows them offline, and its own users go on.
  EXPECT_EQ(stateOf(*one, 2), "断开");
  three->send(cmdChatMessage, chat(id(3), id(1), "local while the bus is away", 5));
  auto local = one->receiveCode(cmdChatMessage, 10s);
  ASSERT_TRUE(local);
  EXPECT_EQ(local->as<TChatMessage>().Stamp, 5);
  // A message for b's user is stored rather than lost.
  one->send(cmdChatMessage, chat(id(1), id(2), "kept while the bus is away", 6));
  auto ack = one->receiveCode(cmdMessageStored, 10s);
  ASSERT_TRUE(ack);

  startRedis();
  EXPECT_TRUE(logsContain(0, "已重新加入集群", 20s)) << test::readLogs(nodes_[0]->home());
  EXPECT_EQ(stateOf(*one, 2, 20s), "联机");
  one->send(cmdChatMessage, chat(id(1), id(2), "across again", 7));
  std::optional<Message> got;
  while ((got = two->receiveCode(cmdChatMessage, 10s)) && got->as<TChatMessage>().Stamp != 7) {
  }
  ASSERT_TRUE(got);
}

}  // namespace

TEST_F(Cluster, ADirectoryReloadOnOneNodeReloadsTheOthers) {
  {
    auto s = openSession(nodes_[0]->db().target());
    *s << "UPDATE TUser SET UserName='改过的名字' WHERE UserCode='user7'";
  }
  nodes_[0]->signal(SIGHUP);
  // Node c never got the signal: it reloads because node a told it to.
  std::string shown;
  for (auto end = Clock::now() + 15s; Clock::now() < end && shown != "改过的名字"; std::this_thread::sleep_for(200ms)) {
    LoginOutcome out;
    auto c = login(2, 8, &out);
    for (const auto& e : out.accounts)
      if (e.UserCode == "user7") shown = e.UserName;
  }
  EXPECT_EQ(shown, "改过的名字");
}

// A node whose Redis password is wrong, or missing where Redis asks for one, says so once in its
// log (never the password) and serves its own users alone, as during an outage; the others do not
// see them. The nodes of the fixture prove the right password.
TEST_F(Cluster, AWrongOrMissingRedisPasswordIsSaidOnceAndTheNodeServesAlone) {
  if (env("MIRELO_TEST_REDIS_PASSWORD").empty()) MIRELO_MISSING("a Redis with a password (see scripts/services.sh)");
  struct Case {
    const char* name;
    std::string auth;
    const char* said;
  };
  const std::string wrongPassword = "not-" + env("MIRELO_TEST_REDIS_PASSWORD");
  const std::vector<Case> cases = {
      {"wrong", "RedisUser=" + env("MIRELO_TEST_REDIS_USER") + "\r\nRedisPassword=" + wrongPassword + "\r\n",
       "Redis 拒绝了 [Cluster] RedisUser 和 RedisPassword"},
      {"missing", "", "Redis 要求密码，而 Server.ini 的 [Cluster] RedisPassword 没有设置"},
  };
  auto watcher = login(0, 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto node = test::ServerProgram::createSharing(test::serverBinary(MIRELO_SERVER_BIN), *nodes_.front(),
                                                   nodeOptions(c.name, c.auth), "mirelo_cluster_");
    node->start();
    auto said = [&] { return test::readLogs(node->home()); };
    for (auto end = Clock::now() + 15s; Clock::now() < end && said().find(c.said) == std::string::npos;)
      std::this_thread::sleep_for(100ms);
    ASSERT_NE(said().find(c.said), std::string::npos) << said();
    // The retries (every 0.5-5 s) add no line.
    std::this_thread::sleep_for(3s);
    const std::string log = said();
    std::size_t lines = 0;
    for (auto at = log.find(c.said); at != std::string::npos; at = log.find(c.said, at + 1)) ++lines;
    EXPECT_EQ(lines, 1u) << log;
    EXPECT_EQ(log.find(wrongPassword), std::string::npos) << "the password is in the log";
    // Its own users are served.
    WireClient own;
    ASSERT_TRUE(own.connect("127.0.0.1", node->port()));
    auto out = own.login("user7", "pass", 30s);
    EXPECT_TRUE(out.result.Success) << out.result.Message;
    EXPECT_TRUE(out.complete);
    // Nobody on the bus hears of them: the watcher on node a gets no presence of user7 (a state
    // change of a user of node a, sent after, arrives first and fences the wait).
    auto fence = login(0, 2);
    ASSERT_TRUE(fence->send(cmdUserState, TStateInfo{id(2), "离开", false, false}));
    for (;;) {
      auto m = watcher->receiveCode(cmdUserState, 10s);
      ASSERT_TRUE(m.has_value()) << "the fence never arrived";
      auto st = m->as<TStateInfo>();
      EXPECT_NE(st.UserID, id(7)) << "a user of the node off the bus was announced on node a";
      if (st.UserID == id(2) && st.StateText == "离开") break;
    }
    own.close();
    fence.reset();
    node->stop();
  }
}

// What logout, a lost connection and a contact going offline or coming back do to the peer side,
// against the real mirelo-server on loopback: transfers end at once (never by the watchdog), a
// returning contact meets a fresh exchange instead of a session still bound to his old port, and
// messages still unacknowledged at logout reach their receiver once, under their own sender only.
// MsgTimer runs with I = 1000 ms here; the transfer watchdog every 60 s, so that a stalled
// transfer neither moves to the server path nor fails by silence while a test watches it.
#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>
#include <map>

#include "client/contacts/presence.h"
#include "client/peer/tests/transfer_fixture.h"
#include "protocol/codes.h"

using namespace mirelo;
using namespace mirelo::client;
using test::PeerClient;
using test::TransferClient;

namespace {

struct Ending {
  QString id;
  TransferEnd how;
  std::int32_t by;
};

class DayEvents : public client::testing::RealServerSuite<DayEvents> {
 public:
  static client::testing::ServerOptions serverOptions() { return client::testing::ServerOptions::withUsers(24); }

 protected:
  void SetUp() override {
    // The real server is part of what these tests check: one that cannot start is a failure.
    ASSERT_TRUE(failure_.isEmpty()) << failure_.toStdString();
  }
  static std::unique_ptr<PeerClient> client(const char* user, bool withPeers = true) {
    auto c = std::make_unique<PeerClient>("127.0.0.1", server_->port(), user, withPeers);
    if (c->peers) {
      PeerSessions::Timings t;
      t.msgIntervalMs = 1000;
      c->peers->setTimings(t);
    }
    return c;
  }
  static std::unique_ptr<TransferClient> transferClient(const char* user, const char* partner) {
    auto c = std::make_unique<TransferClient>(server_->port(), user);
    EXPECT_TRUE(c->start(partner));
    if (c->transfers) {
      auto o = c->transfers->options();
      o.watchdogMs = 60000;
      c->transfers->setOptions(o);
    }
    return c;
  }
  // from offers `path` to `to`; the ID once `to` has the offer.
  static QString offer(TransferClient& from, TransferClient& to, const QString& path) {
    const std::size_t before = to.offers.size();
    from.flow->offerFile(*from.host, to.id(), path);
    if (!test::waitFor([&] { return to.offers.size() > before; }, 10000)) return {};
    return to.offers.back().id;
  }
  // `to` accepts; once it holds some blocks its transfer sockets close, so the sender goes on
  // sending to a port nobody reads: the transfer stays in the middle for as long as a test needs.
  static bool acceptAndStall(TransferClient& to, const QString& id, const QString& saveTo) {
    to.saveTo = saveTo;
    if (!to.flow->handleLink(*to.host, "TFAccept_" + id)) return false;
    TTransmitFile* t = to.transfers->find(id);
    // Everything runs on this thread: nothing arrives between the check and the drop.
    if (!t || !test::waitFor([&] { return to.transfers->find(id) == t && t->Held > 100; }, 60000)) return false;
    if (t->Held == t->blocks()) return false;
    to.dropUdp();
    return true;
  }
  static void record(TransferClient& c, std::vector<Ending>& ends) {
    QObject::connect(c.transfers.get(), &FileTransfers::ended,
                     [&ends](const TransferView& v, TransferEnd how, std::int32_t by) { ends.push_back({v.id, how, by}); });
  }
  static const Ending* endOf(const std::vector<Ending>& ends, const QString& id) {
    for (const auto& e : ends)
      if (e.id == id) return &e;
    return nullptr;
  }
  static bool completed(const TransferClient& c, const QString& id) {
    return std::any_of(c.completed.begin(), c.completed.end(), [&](const auto& v) { return v.id == id; });
  }
};

// a sends a running file to b ("big") and one to c ("other"), and has a third offer to b
// unanswered ("idle"). Then one of four things happens; every transfer of the one who left ends
// at once, on each side still there, as the table says (never failed by the watchdog), and the
// other partner's transfer is untouched unless a itself left. Every client's presence calls
// interruptWith, as the controller does.
TEST_F(DayEvents, TransfersEndAtOnceOnLogoutAndWhenThePartnerLeaves) {
  enum class Event { SenderLogsOut, SenderConnectionLost, ReceiverLogsOut, ReceiverKilled };
  struct End {
    char side;  // whose FileTransfers: 'a', 'b' or 'c'
    const char* transfer;
    TransferEnd how;
    char by;  // the user the end is attributed to
  };
  using E = TransferEnd;
  const struct {
    Event event;
    const char *a, *b, *c;
    const char* what;
    std::vector<End> ends;
    bool otherGoesOn;
  } cases[] = {
      {Event::SenderLogsOut, "user1", "user2", "user3", "a logs out: interruptAll before the connection closes",
       {{'a', "big", E::Interrupted, 'a'}, {'b', "big", E::Interrupted, 'a'}, {'a', "idle", E::Cancelled, 'a'},
        {'b', "idle", E::Cancelled, 'a'}, {'a', "other", E::Interrupted, 'a'}, {'c', "other", E::Interrupted, 'a'}},
       false},
      {Event::SenderConnectionLost, "user4", "user5", "user6", "a's connection is lost: its logout ends everything, the others learn the \"断开\"",
       {{'a', "big", E::Interrupted, 'a'}, {'b', "big", E::Interrupted, 'a'}, {'a', "idle", E::Cancelled, 'a'},
        {'b', "idle", E::Interrupted, 'a'}, {'a', "other", E::Interrupted, 'a'}, {'c', "other", E::Interrupted, 'a'}},
       false},
      {Event::ReceiverLogsOut, "user19", "user20", "user21", "b logs out: interruptAll on the receiving side",
       {{'a', "big", E::Interrupted, 'b'}, {'b', "big", E::Interrupted, 'b'}, {'a', "idle", E::Declined, 'b'},
        {'b', "idle", E::Declined, 'b'}},
       true},
      {Event::ReceiverKilled, "user7", "user8", "user9", "b's program dies: a's presence calls interruptWith",
       {{'a', "big", E::Interrupted, 'b'}, {'a', "idle", E::Interrupted, 'b'}}, true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    auto a = transferClient(k.a, k.b);
    auto b = transferClient(k.b, k.a);
    auto c = transferClient(k.c, k.a);
    ASSERT_TRUE(a->transfers && b->transfers && c->transfers);
    std::map<char, std::vector<Ending>> ends;
    record(*a, ends['a']);
    record(*b, ends['b']);
    record(*c, ends['c']);
    std::vector<std::unique_ptr<PresenceController>> presence;
    for (TransferClient* x : {a.get(), b.get(), c.get()}) {
      presence.push_back(std::make_unique<PresenceController>(*x->c->session, x->c->directory, nullptr));
      QObject::connect(presence.back().get(), &PresenceController::userDisconnected, [x](std::int32_t id) {
        x->transfers->interruptWith(id);
        x->c->peers->forgetPeer(id);
      });
    }
    const std::map<char, std::int32_t> ids = {{'a', a->id()}, {'b', b->id()}, {'c', c->id()}};

    const QString bigPath = a->appDir() + "big.bin", otherPath = a->appDir() + "other.bin",
                  idlePath = a->appDir() + "idle.bin";
    test::writeRandomFile(bigPath, 16LL << 20);
    test::writeRandomFile(otherPath, 16LL << 20);
    test::writeRandomFile(idlePath, 1000);
    std::map<std::string, QString> tid;
    tid["big"] = offer(*a, *b, bigPath);
    ASSERT_FALSE(tid["big"].isEmpty());
    ASSERT_TRUE(acceptAndStall(*b, tid["big"], b->appDir() + "big.bin"));
    tid["other"] = offer(*a, *c, otherPath);
    ASSERT_FALSE(tid["other"].isEmpty());
    ASSERT_TRUE(acceptAndStall(*c, tid["other"], c->appDir() + "other.bin"));
    tid["idle"] = offer(*a, *b, idlePath);  // never answered
    ASSERT_FALSE(tid["idle"].isEmpty());
    const QString temp = b->appDir() + "Cache/" + b->transfers->find(tid["big"])->FileKey;

    switch (k.event) {
      case Event::SenderLogsOut:
        a->transfers->interruptAll();  // while the connection is open, as the controller does
        EXPECT_TRUE(a->transfers->transfers().empty());
        a->c->session->MDisconnectClick();
        break;
      case Event::SenderConnectionLost:
        a->c->session->ClientLogout();  // what a lost connection ends in
        EXPECT_TRUE(a->transfers->transfers().empty());
        break;
      case Event::ReceiverLogsOut:
        b->transfers->interruptAll();
        EXPECT_TRUE(b->transfers->transfers().empty());
        b->c->session->MDisconnectClick();
        break;
      case Event::ReceiverKilled:
        presence.erase(presence.begin() + 1);
        b.reset();  // sockets closed, nothing said: the server tells the others "断开"
        break;
    }
    for (const End& e : k.ends) {
      SCOPED_TRACE(std::string(1, e.side) + " " + e.transfer);
      const QString id = tid[e.transfer];
      const auto& list = ends[e.side];
      ASSERT_TRUE(test::waitFor([&] { return endOf(list, id) != nullptr; }, 10000));
      EXPECT_EQ(endOf(list, id)->how, e.how);
      EXPECT_EQ(endOf(list, id)->by, ids.at(e.by));
    }
    if (b) {
      EXPECT_TRUE(QFile::exists(temp)) << "the partial file is kept for a resume";
      EXPECT_TRUE(b->host->all().contains(k.event == Event::ReceiverLogsOut ? QStringLiteral("您中断了此文件的传输")
                                                                             : QStringLiteral("中断了传输文件：")));
    }
    if (k.otherGoesOn) {
      QTest::qWait(500);  // an abort for c would have come through the server by now
      EXPECT_FALSE(endOf(ends['a'], tid["other"]));
      EXPECT_FALSE(endOf(ends['c'], tid["other"]));
      EXPECT_TRUE(a->transfers->find(tid["other"]));
      EXPECT_TRUE(c->transfers->find(tid["other"]));
    }
  }
}

// The contact's program dies (or he logs out) and he logs in again: once a's presence has told
// PeerSessions, nothing goes to his old port, a new exchange runs as soon as he is back, and
// a's next message takes the direct path.
TEST_F(DayEvents, ReturningContactGetsTheNextMessageOnThePeerPath) {
  const struct {
    bool killed;
    const char *a, *b;
  } cases[] = {{true, "user10", "user11"}, {false, "user12", "user13"}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.killed ? "killed and started again" : "logged out and in again");
    auto a = client(k.a);
    auto b = client(k.b);
    PresenceController presence(*a->session, a->directory, nullptr);
    std::vector<std::int32_t> gone;
    QObject::connect(&presence, &PresenceController::userDisconnected, [&](std::int32_t id) {
      gone.push_back(id);
      a->peers->forgetPeer(id);
    });
    ASSERT_TRUE(a->login());
    ASSERT_TRUE(b->login());
    const std::int32_t bId = b->myId();
    TMySocket* s = a->peers->chatSession(bId);
    ASSERT_TRUE(s);
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
          TMySocket* back = b->peers->chatSession(a->myId(), false);
          return !s->Connecting && back && !back->Connecting;
        },
        8000));
    auto first = test::chat(bId, "before");
    ASSERT_TRUE(a->peers->sendChat(first));
    ASSERT_TRUE(QTest::qWaitFor([&] { return a->delivered.size() == 1; }, 5000));

    if (k.killed) {
      b.reset();
      b = client(k.b);
    } else {
      b->session->MDisconnectClick();
    }
    ASSERT_TRUE(QTest::qWaitFor([&] { return std::count(gone.begin(), gone.end(), bId) == 1; }, 10000));
    EXPECT_FALSE(a->peers->chatSession(bId, false)) << "his session (and its old address) is gone";
    // While he is away a message goes through the server, which keeps it for him.
    auto away = test::chat(bId, "while you were away");
    ASSERT_TRUE(a->peers->sendChat(away));
    ASSERT_TRUE(QTest::qWaitFor([&] { return a->delivered.size() == 2; }, 5000));
    ASSERT_TRUE(b->login());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !b->stored.empty(); }, 5000));
    EXPECT_EQ(b->stored.back().Text, "while you were away");

    // Back: the exchange runs by itself, before anybody writes.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
          TMySocket* mine = a->peers->chatSession(bId, false);
          TMySocket* his = b->peers->chatSession(a->myId(), false);
          return mine && !mine->Connecting && his && !his->Connecting;
        },
        8000));
    TMySocket* fresh = a->peers->chatSession(bId, false);
    ASSERT_NE(fresh->PeerPort, 0);
    const auto viaPeer = b->peers->chatViaPeer(), viaServer = b->peers->chatViaServer();
    const auto toServer = fresh->serverPackets;
    const std::size_t before = b->received.size();
    auto next = test::chat(bId, "after his return");
    ASSERT_TRUE(a->peers->sendChat(next));
    ASSERT_TRUE(QTest::qWaitFor([&] { return b->received.size() == before + 1 && a->delivered.size() == 3; }, 5000));
    EXPECT_EQ(b->received.back().Text, "after his return");
    EXPECT_EQ(b->peers->chatViaPeer(), viaPeer + 1);
    EXPECT_EQ(b->peers->chatViaServer(), viaServer);
    EXPECT_EQ(fresh->serverPackets, toServer);
  }
}

// An ordinary logout: what waits for an acknowledgement goes to the server's store while the
// connection is open, arrives at the receiver's next login once, and is not sent again by the
// sender's next login.
TEST_F(DayEvents, PendingMessagesHandedToTheServerAtLogoutArriveOnce) {
  QTemporaryDir outbox;
  auto a = client("user14");
  a->peers->setOutboxFolder(outbox.path());
  ASSERT_TRUE(a->login());
  const std::int32_t aId = a->myId();
  const std::int32_t xId = a->idOf("user15");
  {
    auto mute = client("user15", false);  // receives but never acknowledges
    ASSERT_TRUE(mute->login());
    auto m1 = test::chat(xId, "handed over 1");
    auto m2 = test::chat(xId, "handed over 2");
    ASSERT_TRUE(a->peers->sendChat(m1));
    ASSERT_TRUE(a->peers->sendChat(m2));
    ASSERT_EQ(a->peers->pendingCount(), 2u);
    const auto handed = a->peers->handOverPending();
    ASSERT_EQ(handed.size(), 2u);
    EXPECT_EQ(handed[0].Stamp, m1.Stamp);
    EXPECT_EQ(a->peers->pendingCount(), 0u);
    a->session->MDisconnectClick();
    EXPECT_FALSE(QFile::exists(a->peers->outboxFile(aId)));
    QTest::qWait(300);  // the server has them before the mute client leaves
  }
  auto x = client("user15");
  ASSERT_TRUE(x->login());
  ASSERT_TRUE(QTest::qWaitFor([&] { return x->stored.size() == 2; }, 8000)) << x->stored.size();
  EXPECT_EQ(x->stored[0].Text, "handed over 1");
  EXPECT_EQ(x->stored[1].Text, "handed over 2");
  // a's next login has nothing left to send.
  ASSERT_TRUE(a->login());
  EXPECT_EQ(a->peers->pendingCount(), 0u);
  QTest::qWait(2500);
  EXPECT_EQ(x->stored.size(), 2u);
  EXPECT_TRUE(x->received.empty());
  EXPECT_TRUE(a->undeliverable.empty());
}

// The connection drops with a message pending, and another account logs in on the same client:
// nothing of the first account's is sent or kept under the second, and the message goes out at
// the first account's next login, where its receiver gets it once.
TEST_F(DayEvents, PendingMessagesOfALostConnectionWaitForTheirOwnAccount) {
  QTemporaryDir outbox;
  auto c = client("user16");
  c->peers->setOutboxFolder(outbox.path());
  ASSERT_TRUE(c->login());
  const std::int32_t aId = c->myId();
  const std::int32_t xId = c->idOf("user18");
  auto mute = client("user18", false);
  ASSERT_TRUE(mute->login());
  auto m = test::chat(xId, "from user16");
  ASSERT_TRUE(c->peers->sendChat(m));
  ASSERT_TRUE(c->peers->msgTimer().isActive());
  c->peers->receivedMessages().add(xId, 12345);
  c->session->ClientLogout();  // what a lost connection ends in: no hand-over possible
  EXPECT_EQ(c->peers->pendingCount(), 0u);
  EXPECT_EQ(c->peers->receivedMessages().size(), 0u);
  EXPECT_TRUE(QFile::exists(c->peers->outboxFile(aId)));

  // Another account on the same client, for longer than every resend step (6·I).
  c->s.UserName = "user17";
  ASSERT_TRUE(c->login());
  ASSERT_NE(c->myId(), aId);
  QTest::qWait(7000);
  EXPECT_EQ(c->peers->pendingCount(), 0u);
  EXPECT_TRUE(c->undeliverable.empty());
  EXPECT_FALSE(c->peers->chatSession(xId, false)) << "nothing was sent to user18 under user17";
  EXPECT_TRUE(QFile::exists(c->peers->outboxFile(aId)));
  EXPECT_FALSE(QFile::exists(c->peers->outboxFile(c->myId())));
  c->session->MDisconnectClick();

  // The receiver can acknowledge now; the first account comes back and its message goes out.
  mute.reset();
  auto x = client("user18");
  ASSERT_TRUE(x->login());
  c->s.UserName = "user16";
  ASSERT_TRUE(c->login());
  ASSERT_TRUE(QTest::qWaitFor([&] { return c->delivered.size() == 1; }, 8000));
  EXPECT_EQ(c->delivered[0].Text, "from user16");
  EXPECT_EQ(c->peers->pendingCount(), 0u);
  EXPECT_FALSE(QFile::exists(c->peers->outboxFile(aId)));
  QTest::qWait(1500);
  ASSERT_EQ(x->received.size(), 1u);
  EXPECT_EQ(x->received[0].Text, "from user16");
  EXPECT_EQ(x->received[0].SenderID, aId);
  EXPECT_TRUE(x->stored.empty());
  EXPECT_TRUE(c->undeliverable.empty());
}

}  // namespace

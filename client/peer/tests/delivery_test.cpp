// Chat delivery between clients logged in to the real mirelo-server on loopback: over the peer
// path after hole punching, over the server path, duplicates, UDP lost in the middle of a
// conversation, the fallback to the server's store, and stored messages at login. MsgTimer runs
// with I = 1000 ms here so the 2·I, 4·I and 6·I steps take seconds, not half a minute.
#include <gtest/gtest.h>

#include <QTemporaryDir>

#include "client/peer/tests/real_server.h"
#include "protocol/codes.h"

using namespace mirelo;
using namespace mirelo::client;
using mirelo::test::chat;
using mirelo::test::PeerClient;

namespace {

class Delivery : public test::PeerServerSuite<Delivery> {
 protected:
  static PeerSessions::Timings fast() {
    PeerSessions::Timings t;
    t.msgIntervalMs = 1000;
    return t;
  }
  std::unique_ptr<PeerClient> client(const char* user, bool withPeers = true) {
    auto c = std::make_unique<PeerClient>("127.0.0.1", server_->port(), user, withPeers);
    if (c->peers) c->peers->setTimings(fast());
    return c;
  }
  // Logs both in and lets a's first message start the exchange; true once both sessions have a
  // confirmed direct path.
  static bool punched(PeerClient& a, PeerClient& b) {
    const std::int32_t bId = a.idOf(b.s.UserName.toStdString());
    TMySocket* s = a.peers->chatSession(bId);
    if (!s) return false;
    return QTest::qWaitFor(
        [&] {
          TMySocket* back = b.peers->chatSession(a.myId(), false);
          return !s->Connecting && back && !back->Connecting;
        },
        8000);
  }
};

TEST_F(Delivery, PeerPathCarriesMessagesAndAcknowledgements) {
  auto a = client("user1");
  auto b = client("user2");
  ASSERT_TRUE(a->login());
  ASSERT_TRUE(b->login());
  ASSERT_TRUE(punched(*a, *b));
  const std::int32_t bId = b->myId();
  TMySocket* s = a->peers->chatSession(bId);
  const auto viaServerBefore = s->serverPackets;
  for (int i = 0; i < 20; ++i) {
    auto m = chat(bId, "peer " + std::to_string(i));
    ASSERT_TRUE(a->peers->sendChat(m));
  }
  ASSERT_TRUE(QTest::qWaitFor([&] { return a->delivered.size() == 20; }, 5000)) << a->delivered.size();
  ASSERT_EQ(b->received.size(), 20u);
  std::set<std::string> texts;
  for (const auto& m : b->received) texts.insert(m.Text);
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(texts.count("peer " + std::to_string(i))) << i;
  EXPECT_EQ(s->serverPackets, viaServerBefore);  // nothing went through the server
  EXPECT_GE(s->peerPackets, 20u);
  EXPECT_EQ(a->peers->pendingCount(), 0u);
  EXPECT_FALSE(a->peers->msgTimer().isActive());
}

TEST_F(Delivery, ServerPathWhenNoDirectPathExists) {
  auto a = client("user3");
  auto b = client("user4");
  ASSERT_TRUE(a->login());
  ASSERT_TRUE(b->login());
  const std::int32_t bId = a->idOf("user4");
  TMySocket* s = a->peers->chatSession(bId);
  ASSERT_TRUE(s);
  s->Socket().setActive(false);  // no UDP at all on a's side
  for (int i = 0; i < 10; ++i) {
    auto m = chat(bId, "relay " + std::to_string(i));
    ASSERT_TRUE(a->peers->sendChat(m));
  }
  ASSERT_TRUE(QTest::qWaitFor([&] { return a->delivered.size() == 10; }, 5000)) << a->delivered.size();
  EXPECT_EQ(b->received.size(), 10u);
  EXPECT_TRUE(s->Connecting);
  EXPECT_EQ(s->peerPackets, 0u);
  EXPECT_TRUE(a->undeliverable.empty());
}

// The same record twice: shown once; the second acknowledgement goes through the server.
TEST_F(Delivery, DuplicatesAreShownOnceAndAcknowledgedThroughTheServer) {
  auto a = client("user5");
  auto b = client("user6");
  ASSERT_TRUE(a->login());
  ASSERT_TRUE(b->login());
  const std::int32_t bId = a->idOf("user6");
  auto m = chat(bId, "twice");
  ASSERT_TRUE(a->peers->sendChat(m));
  ASSERT_TRUE(QTest::qWaitFor([&] { return a->delivered.size() == 1; }, 5000));
  TMySocket* back = b->peers->chatSession(a->myId(), false);
  ASSERT_TRUE(back);
  const auto before = back->serverPackets;
  ASSERT_TRUE(a->session->send(cmdChatMessage, m));  // the same stamp again
  ASSERT_TRUE(QTest::qWaitFor([&] { return back->serverPackets == before + 1; }, 5000));
  QTest::qWait(200);
  EXPECT_EQ(b->received.size(), 1u);
  // A stamp of 0 is a stored message: no acknowledgement, no duplicate check, kept in the inbox.
  m.Stamp = 0;
  ASSERT_TRUE(a->session->send(cmdChatMessage, m));
  ASSERT_TRUE(a->session->send(cmdChatMessage, m));
  ASSERT_TRUE(QTest::qWaitFor([&] { return b->stored.size() == 2; }, 5000));
  EXPECT_EQ(b->peers->inbox().messages().size(), 2u);
  EXPECT_EQ(back->serverPackets, before + 1);
  EXPECT_EQ(b->received.size(), 1u);
}

// UDP disappears on one side after the path was confirmed: the sender resends, moves to the
// server path after 4·I, and every message arrives exactly once and is acknowledged.
TEST_F(Delivery, UdpLostMidConversationFallsBackToTheServer) {
  auto a = client("user1");
  auto b = client("user2");
  ASSERT_TRUE(a->login());
  ASSERT_TRUE(b->login());
  ASSERT_TRUE(punched(*a, *b));
  const std::int32_t bId = b->myId();
  auto first = chat(bId, "before");
  ASSERT_TRUE(a->peers->sendChat(first));
  ASSERT_TRUE(QTest::qWaitFor([&] { return a->delivered.size() == 1; }, 3000));

  b->peers->chatSession(a->myId(), false)->Socket().setActive(false);
  for (int i = 0; i < 5; ++i) {
    auto m = chat(bId, "after " + std::to_string(i));
    ASSERT_TRUE(a->peers->sendChat(m));
  }
  TMySocket* s = a->peers->chatSession(bId);
  EXPECT_FALSE(s->Connecting);
  ASSERT_TRUE(QTest::qWaitFor([&] { return a->delivered.size() == 6; }, 15000)) << a->delivered.size();
  EXPECT_TRUE(s->Connecting);  // moved to the server path
  EXPECT_TRUE(a->undeliverable.empty());
  ASSERT_EQ(b->received.size(), 6u);
  std::set<std::string> texts;
  for (const auto& m : b->received) texts.insert(m.Text);
  EXPECT_EQ(texts.size(), 6u);
  // Later messages go through the server at once.
  auto later = chat(bId, "later");
  ASSERT_TRUE(a->peers->sendChat(later));
  ASSERT_TRUE(QTest::qWaitFor([&] { return a->delivered.size() == 7; }, 3000));
}

// A receiver that never acknowledges (its program has no peer side): after 6·I the message goes
// to the server marked undeliverable; the server keeps it and hands it over at the next login,
// where it lands in the inbox (and its file).
TEST_F(Delivery, UnacknowledgedMessagesGoToTheServerStoreAndArriveAtLogin) {
  auto a = client("user7");
  ASSERT_TRUE(a->login());
  const std::int32_t cId = a->idOf("user8");
  {
    auto mute = client("user8", false);
    ASSERT_TRUE(mute->login());
    auto m = chat(cId, "kept for later");
    ASSERT_TRUE(a->peers->sendChat(m));
    ASSERT_TRUE(QTest::qWaitFor([&] { return a->undeliverable.size() == 1; }, 12000));
    EXPECT_EQ(a->peers->pendingCount(), 0u);
    QTest::qWait(500);
  }
  QTemporaryDir dir;
  auto c = client("user8");
  c->peers->inbox().setFile(dir.filePath("inbox.bin"));
  ASSERT_TRUE(c->login());
  ASSERT_TRUE(QTest::qWaitFor([&] { return !c->stored.empty(); }, 8000));
  EXPECT_EQ(c->stored[0].Text, "kept for later");
  EXPECT_EQ(c->stored[0].Stamp, 0);
  EXPECT_TRUE(c->received.empty());
  PendingInbox reread;
  reread.setFile(dir.filePath("inbox.bin"));
  ASSERT_FALSE(reread.messages().empty());
  EXPECT_EQ(reread.messages()[0].Text, "kept for later");
}

// A message to somebody offline is stored by the server, which acknowledges it.
TEST_F(Delivery, MessageToAnOfflineContactIsStoredAndAcknowledged) {
  auto a = client("user3");
  ASSERT_TRUE(a->login());
  const std::int32_t cId = a->idOf("user5");
  auto m = chat(cId, "while you were out");
  ASSERT_TRUE(a->peers->sendChat(m));
  ASSERT_TRUE(QTest::qWaitFor([&] { return a->delivered.size() == 1; }, 5000));
  auto c = client("user5");
  ASSERT_TRUE(c->login());
  ASSERT_TRUE(QTest::qWaitFor([&] { return !c->stored.empty(); }, 8000));
  EXPECT_EQ(c->stored.back().Text, "while you were out");
  EXPECT_EQ(c->peers->inbox().messages().back().Text, "while you were out");
}

}  // namespace

// The pieces of the peer transport on their own: the SOCKS5 datagram header, the bounded record
// of received messages, the inbox file, and a session's acceptance rules for datagrams.
#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <QTest>
#include <QUdpSocket>

#include <set>

#include "client/contacts/directory.h"
#include "client/core/client_session.h"
#include "client/peer/hx_udp.h"
#include "client/peer/peer_sessions.h"
#include "protocol/codes.h"
#include "protocol/framing.h"

using namespace mirelo;
using namespace mirelo::client;

TEST(SocksUdp, HeaderRoundTripAndRefusals) {
  const auto h = socksUdpHeader(0x0A000102, 0x1F90);
  EXPECT_EQ(h, (std::vector<std::uint8_t>{0, 0, 0, 1, 10, 0, 1, 2, 0x1F, 0x90}));
  std::vector<std::uint8_t> d = h;
  d.push_back(0x55);
  auto p = parseSocksUdp(d);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->ip, 0x0A000102u);
  EXPECT_EQ(p->port, 0x1F90);
  ASSERT_EQ(p->payload.size(), 1u);
  EXPECT_EQ(p->payload[0], 0x55);
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
  } bad[] = {
      {"short", {0, 0, 0, 1, 1, 2, 3}},
      {"fragment", {0, 0, 1, 1, 1, 2, 3, 4, 0, 1}},
      {"domain name", {0, 0, 0, 3, 1, 2, 3, 4, 0, 1}},
      {"IPv6", {0, 0, 0, 4, 1, 2, 3, 4, 0, 1}},
      {"reserved set", {1, 0, 0, 1, 1, 2, 3, 4, 0, 1}},
  };
  for (const auto& c : bad) EXPECT_FALSE(parseSocksUdp(c.bytes)) << c.what;
}

TEST(ReceivedMessagesTest, RemembersPairsAndForgetsTheOldestPastItsBound) {
  ReceivedMessages r(3);
  EXPECT_TRUE(r.add(1, 100));
  EXPECT_FALSE(r.add(1, 100));  // same pair: a duplicate
  EXPECT_TRUE(r.add(2, 100));   // same stamp, other sender: new
  EXPECT_TRUE(r.add(1, 101));
  EXPECT_TRUE(r.add(1, 102));   // past the bound: (1, 100) is forgotten
  EXPECT_EQ(r.size(), 3u);
  EXPECT_FALSE(r.contains(1, 100));
  EXPECT_TRUE(r.contains(2, 100));
  EXPECT_TRUE(r.contains(1, 102));
}

TEST(PendingInboxTest, KeepsMessagesInItsFileUntilDrained) {
  QTemporaryDir dir;
  const QString path = dir.filePath("inbox.bin");
  TChatMessage a, b;
  a.ReceiverID = b.ReceiverID = 5;
  a.SenderID = 7;
  b.SenderID = 8;
  a.Text = "first";
  b.Text = "second";
  {
    PendingInbox box;
    box.setFile(path);
    box.add(a);
    box.add(b);
  }
  PendingInbox again;  // a new run finds what was never drained
  again.setFile(path);
  ASSERT_EQ(again.messages().size(), 2u);
  EXPECT_EQ(again.messages()[0].Text, "first");
  const auto from8 = again.drainFrom(8);
  ASSERT_EQ(from8.size(), 1u);
  EXPECT_EQ(from8[0].Text, "second");
  PendingInbox third;
  third.setFile(path);
  ASSERT_EQ(third.messages().size(), 1u);
  EXPECT_EQ(third.drain().size(), 1u);
  EXPECT_FALSE(QFile::exists(path));
}

namespace {

// A logged-out client with a hand-made directory: enough for a session's datagram rules.
struct Offline {
  TClientSettings s;
  Directory directory;
  std::unique_ptr<ClientSession> session;
  std::unique_ptr<PeerSessions> peers;
  Offline() {
    s.HostName = s.HostAddress = "127.0.0.1";
    s.ServerPort = 1;  // replaced by the fake server's port
    session = std::make_unique<ClientSession>(s);
    directory.attach(*session);
    TEmployeeInfo me, peer;
    me.UserID = 5;
    me.UserCode = "me";
    peer.UserID = 7;
    peer.UserCode = "peer";
    directory.addAccount(me, "me");
    directory.addAccount(peer, "me");
    peers = std::make_unique<PeerSessions>(*session, directory);
  }
};

}  // namespace

// A session takes hole-punching packets only from the server's endpoint or the peer's known
// addresses, only for its own peer, and never a datagram shorter than its record.
// Every open peer socket has a port of its own, so that no other client on the machine (or
// another session of this one) ever receives its datagrams. With a shared bind the system hands
// out an ephemeral port already taken by another sharing socket now and then (about 1 in 60
// here), and the first of the two stops receiving.
TEST(ThxUDPSocketTest, EveryOpenSocketHasAPortOfItsOwn) {
  std::vector<std::unique_ptr<ThxUDPSocket>> open;
  std::set<quint16> ports;
  for (int i = 0; i < 400; ++i) {
    auto s = std::make_unique<ThxUDPSocket>();
    s->setActive(true);
    ASSERT_NE(s->Port, 0);
    EXPECT_TRUE(ports.insert(s->Port).second) << "port " << s->Port << " handed out twice";
    open.push_back(std::move(s));
  }
  // A socket asking for a port in use is refused rather than sharing it.
  ThxUDPSocket again;
  again.Port = *ports.begin();
  EXPECT_THROW(again.setActive(true), TUDPException);
}

// A call's session handed to deleteLater at the client's exit outlives the peer side that made
// it: it must stop receiving at once and never touch its gone owner (a datagram arriving in
// between used to crash the client).
TEST(TMySocketTest, ASessionOutlivingItsOwnerStopsAndGoesQuietly) {
  std::unique_ptr<TMySocket> s;
  {
    Offline c;
    c.peers->setServerAddress("127.0.0.1");
    s = c.peers->createSession(7);
    ASSERT_TRUE(s->Socket().ready());
  }
  EXPECT_FALSE(s->Socket().ready());
  const std::uint8_t b = PeerKeepAliveByte;
  EXPECT_FALSE(s->SendBuf(std::span(&b, 1), false));
  EXPECT_FALSE(s->SendBuf(std::span(&b, 1), true));
  s.reset();
}

TEST(TMySocketTest, AcceptsDatagramsOnlyFromKnownSourcesAndWholeRecords) {
  QUdpSocket server, peer, stranger;
  ASSERT_TRUE(server.bind(QHostAddress::LocalHost));
  ASSERT_TRUE(peer.bind(QHostAddress::LocalHost));
  ASSERT_TRUE(stranger.bind(QHostAddress::LocalHost));
  Offline c;
  c.s.ServerPort = server.localPort();
  c.peers->setServerAddress("127.0.0.1");
  TMySocket& t = *c.peers->createSession(7).release();
  std::unique_ptr<TMySocket> owner(&t);
  t.PeerPublicIP = "127.0.0.1";
  t.PeerPublicPort = peer.localPort();
  const quint16 to = t.Socket().Port;
  ASSERT_NE(to, 0);

  TPeerConnected pc;
  pc.TargetID = 5;
  pc.SenderID = 7;
  pc.ReachIP = "127.0.0.1";
  pc.ReachPort = 4242;
  const auto full = buildMessage(cmdPeerConnected, pc);
  const auto send = [&](QUdpSocket& from, std::span<const std::uint8_t> bytes) {
    from.writeDatagram(reinterpret_cast<const char*>(bytes.data()), bytes.size(), QHostAddress::LocalHost, to);
    QTest::qWait(100);
  };
  // A stranger, a cut record, another sender, the keep-alive byte: all ignored.
  send(stranger, full);
  EXPECT_TRUE(t.Connecting);
  send(peer, std::span(full).first(full.size() - 1));
  EXPECT_TRUE(t.Connecting);
  TPeerConnected other = pc;
  other.SenderID = 8;
  send(peer, buildMessage(cmdPeerConnected, other));
  EXPECT_TRUE(t.Connecting);
  const std::uint8_t keep = PeerKeepAliveByte;
  send(peer, std::span(&keep, 1));
  EXPECT_TRUE(t.Connecting);
  EXPECT_GE(c.peers->droppedDatagrams(), 2u);

  // The peer itself: the first confirmation sets the path and is answered by UDP.
  send(peer, full);
  EXPECT_FALSE(t.Connecting);
  EXPECT_EQ(t.PeerIP, "127.0.0.1");
  EXPECT_EQ(t.PeerPort, 4242);
  EXPECT_GE(t.confirmedAfterMs, 0);
  ASSERT_TRUE(QTest::qWaitFor([&] { return peer.hasPendingDatagrams(); }, 1000));
  QByteArray answer(2048, 0);
  answer.resize(peer.readDatagram(answer.data(), answer.size()));
  ASSERT_EQ(answer.size(), 69);
  EXPECT_EQ(static_cast<std::uint8_t>(answer[0]), cmdPeerConnected);
  const auto back = decode<TPeerConnected>(std::span(reinterpret_cast<const std::uint8_t*>(answer.constData()) + 1, 68));
  EXPECT_EQ(back.TargetID, 7);
  EXPECT_EQ(back.SenderID, 5);
  EXPECT_EQ(back.SeenPort, peer.localPort());  // where the confirmation came from

  // A second confirmation (the relayed copy) changes nothing.
  pc.ReachPort = 5353;
  send(server, buildMessage(cmdPeerConnected, pc));
  EXPECT_EQ(t.PeerPort, 4242);

  // An address echo for another user is ignored; the own one sets the public address, and
  // only when it comes from the server.
  TAddressEcho e;
  e.UserID = 6;
  e.PublicIP = "10.9.9.9";
  e.PublicPort = 999;
  send(server, buildMessage(cmdAddressEcho, e));
  EXPECT_EQ(t.PublicPort, 0);
  e.UserID = 5;
  send(peer, buildMessage(cmdAddressEcho, e));
  EXPECT_EQ(t.PublicPort, 0);
  send(server, buildMessage(cmdAddressEcho, e));
  EXPECT_EQ(t.PublicIP, "10.9.9.9");
  EXPECT_EQ(t.PublicPort, 999);
}

// The own public address never arrives: after the wait the exchange starts anyway, with an empty
// public address, one copy to each of the peer's addresses and one to the server.
TEST(TMySocketTest, ConnectStartsAfterTheWaitWithoutAPublicAddress) {
  QUdpSocket server, peerLan, peerPublic;
  ASSERT_TRUE(server.bind(QHostAddress::LocalHost));
  ASSERT_TRUE(peerLan.bind(QHostAddress::LocalHost));
  ASSERT_TRUE(peerPublic.bind(QHostAddress::LocalHost));
  Offline c;
  c.s.ServerPort = server.localPort();
  PeerSessions::Timings t;
  t.connectWaitSteps = 5;
  t.connectStepMs = 20;
  c.peers->setTimings(t);
  c.peers->setServerAddress("127.0.0.1");
  auto s = c.peers->createSession(7);
  s->PeerLocalIP = s->PeerPublicIP = "127.0.0.1";
  s->PeerLocalPort = peerLan.localPort();
  s->PeerPublicPort = peerPublic.localPort();
  s->Connect();
  const auto next = [](QUdpSocket& sock, std::uint8_t code) -> std::optional<TPeerConnect> {
    QByteArray d(2048, 0);
    while (QTest::qWaitFor([&] { return sock.hasPendingDatagrams(); }, 2000)) {
      d.resize(2048);
      d.resize(sock.readDatagram(d.data(), d.size()));
      if (d.size() == 89 && static_cast<std::uint8_t>(d[0]) == code)
        return decode<TPeerConnect>(std::span(reinterpret_cast<const std::uint8_t*>(d.constData()) + 1, 88));
    }
    return std::nullopt;
  };
  const struct {
    QUdpSocket* to;
    const char* what;
  } copies[] = {{&peerLan, "LAN"}, {&peerPublic, "public"}, {&server, "server"}};
  for (const auto& copy : copies) {
    const auto got = next(*copy.to, cmdPeerConnect);  // the server also gets the address echo first
    ASSERT_TRUE(got) << copy.what;
    EXPECT_EQ(got->SenderID, 5);
    EXPECT_EQ(got->TargetID, 7);
    EXPECT_EQ(got->SenderPublicIP, "");
    EXPECT_EQ(got->SenderPublicPort, 0);
    EXPECT_EQ(got->SentToPort, copy.to->localPort()) << copy.what;
  }
}

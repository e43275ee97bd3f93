/*
 * Checks that messages are cut out of a byte stream, parsed from single datagrams and built from
 * records as intended. Most streams are made by buildMessage, which puts the code byte in front of
 * the record, then given to a FrameReader and pulled out with next(). No length travels with a
 * message: its code and the reader's direction give the payload size, so bytes wait in the buffer
 * until the message is whole. An unknown code therefore ends a stream for good, while a datagram
 * is judged alone.
 */
#include <gtest/gtest.h>

#include <random>

#include "protocol/framing.h"

using namespace mirelo;

namespace {

using Bytes = std::vector<std::uint8_t>;

struct Got {
  std::uint8_t code;
  Bytes payload;
  bool operator==(const Got&) const = default;
};

// next() comes back empty both when the buffered bytes end inside a message and when the reader
// has failed, so callers check failed() or buffered() to tell these apart.
std::vector<Got> drain(FrameReader& r) {
  std::vector<Got> out;
  while (auto m = r.next()) out.push_back({m->code, Bytes(m->payload.begin(), m->payload.end())});
  return out;
}

// A server-to-client stream: a heartbeat answer (no payload) between records.
Bytes sampleStream(std::vector<Got>& expected) {
  TStateInfo s;
  s.UserID = 4;
  s.StateText = "联机";
  TWorkRow row;
  row.Index = 1;
  row.Count = 1;
  row.Work.Title = "周报";
  std::vector<Bytes> msgs = {buildMessage(cmdHeartbeat), buildMessage(cmdUserState, s),
                             buildMessage(cmdHeartbeat), buildMessage(cmdWorkQuery, row),
                             buildMessage(cmdHeartbeat)};
  Bytes stream;
  for (auto& m : msgs) {
    expected.push_back({m[0], Bytes(m.begin() + 1, m.end())});
    stream.insert(stream.end(), m.begin(), m.end());
  }
  return stream;
}

}  // namespace

TEST(FrameReader, EverySplitPointOfAStream) {
  std::vector<Got> expected;
  Bytes stream = sampleStream(expected);
  // cut == size() is included, so one of the two feeds is empty at each end of the range, and an
  // empty feed must change nothing.
  for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
    FrameReader r(Direction::ServerToClient);
    std::vector<Got> got;
    r.feed({stream.data(), cut});
    for (auto& g : drain(r)) got.push_back(g);
    r.feed({stream.data() + cut, stream.size() - cut});
    for (auto& g : drain(r)) got.push_back(g);
    ASSERT_EQ(got, expected) << "cut at " << cut;
    EXPECT_EQ(r.buffered(), 0u);
    EXPECT_FALSE(r.failed());
  }
}

TEST(FrameReader, ByteByByte) {
  std::vector<Got> expected;
  Bytes stream = sampleStream(expected);
  FrameReader r(Direction::ServerToClient);
  std::vector<Got> got;
  // b is a copy that dies with each turn of the loop, so the messages only come out right if
  // feed() keeps its own copy of the bytes.
  for (auto b : stream) {
    r.feed({&b, 1});
    for (auto& g : drain(r)) got.push_back(g);
  }
  EXPECT_EQ(got, expected);
}

TEST(FrameReader, SizesDependOnTheDirection) {
  // 1 + 1488 bytes is one whole work query from a client but only part of one from the server.
  Bytes query = buildMessage(cmdWorkQuery, TWorkData{});
  // The direction is that of the traffic being read, so the server's reader takes ClientToServer.
  FrameReader server(Direction::ClientToServer), client(Direction::ServerToClient);
  server.feed(query);
  client.feed(query);
  EXPECT_EQ(drain(server).size(), 1u);
  EXPECT_TRUE(drain(client).empty());
  EXPECT_EQ(client.buffered(), 1489u);

  // The heartbeat carries the list index from a client and nothing from the server.
  Bytes beat = buildMessage(cmdHeartbeat, THeartbeat{7});
  FrameReader s2(Direction::ClientToServer);
  s2.feed(beat);
  auto got = drain(s2);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(peekInt32(got[0].payload, 0), 7);
}

TEST(FrameReader, UnknownCodeStopsTheReader) {
  struct Case {
    Direction dir;
    std::uint8_t code;
  } cases[] = {
      {Direction::ClientToServer, 0},  {Direction::ClientToServer, 3},   // server-to-client only
      {Direction::ClientToServer, 31}, {Direction::ClientToServer, 33},  // UDP only
      {Direction::ServerToClient, 1},  {Direction::ServerToClient, 40},
      {Direction::ServerToClient, 128},
  };
  for (const auto& c : cases) {
    FrameReader r(c.dir);
    Bytes stream = buildMessage(cmdUserState, TStateInfo{});
    stream.push_back(c.code);
    Bytes more = buildMessage(cmdUserState, TStateInfo{});
    stream.insert(stream.end(), more.begin(), more.end());
    r.feed(stream);
    // The record before the bad code still comes out; the one after it is complete but must not.
    EXPECT_EQ(drain(r).size(), 1u);
    EXPECT_TRUE(r.failed());
    EXPECT_EQ(r.badCode(), c.code);
    r.feed(more);
    EXPECT_FALSE(r.next());  // stays failed: the boundary is lost
  }
}

TEST(FrameReader, ZeroCopyReceive) {
  Bytes msg = buildMessage(cmdMessageStored, TMessageAck{1, 2, 3, 4});
  FrameReader r(Direction::ServerToClient);
  auto area = r.prepare(4096);
  std::copy(msg.begin(), msg.end(), area.begin());
  r.commit(msg.size());
  auto got = drain(r);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(decode<TMessageAck>(got[0].payload), (TMessageAck{1, 2, 3, 4}));
}

// A million mixed client messages, cut into random pieces, come out exactly as they went in.
TEST(FrameReader, MillionMessagesInRandomSplits) {
  std::vector<std::uint8_t> codes;
  // The optional is tested, not the size, so a code with an empty payload would be included; c is
  // an int because a std::uint8_t would wrap and never reach 256.
  for (int c = 0; c < 256; ++c)
    if (payloadSize(Direction::ClientToServer, static_cast<std::uint8_t>(c))) codes.push_back(static_cast<std::uint8_t>(c));

  constexpr int kMessages = 1'000'000;
  // gen and check share a seed, so check replays the messages in order and none has to be stored.
  // cuts is separate because an extra draw from either would put them out of step.
  std::mt19937 gen(7), check(7), cuts(99);
  auto make = [&](std::mt19937& g) {
    std::uint8_t code = codes[g() % codes.size()];
    Bytes m(1 + *payloadSize(Direction::ClientToServer, code));
    m[0] = code;
    std::uint32_t seed = g();
    // Each byte differs from its neighbour, so a payload shifted by one shows up: seed 10 gives
    // 41, 72, 103.
    for (std::size_t i = 1; i < m.size(); ++i) m[i] = static_cast<std::uint8_t>(seed + i * 31);
    return m;
  };

  FrameReader r(Direction::ClientToServer);
  Bytes pending;
  int produced = 0, consumed = 0;
  while (consumed < kMessages) {
    while (pending.size() < 8192 && produced < kMessages) {
      Bytes m = make(gen);
      pending.insert(pending.end(), m.begin(), m.end());
      ++produced;
    }
    std::size_t n = std::min<std::size_t>(pending.size(), 1 + cuts() % 3000);
    r.feed({pending.data(), n});
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(n));
    while (auto m = r.next()) {
      Bytes want = make(check);
      ASSERT_EQ(m->code, want[0]) << "message " << consumed;
      ASSERT_TRUE(std::equal(m->payload.begin(), m->payload.end(), want.begin() + 1, want.end()))
          << "message " << consumed;
      ++consumed;
    }
    ASSERT_FALSE(r.failed());
    // If messages went missing, nothing would be left to feed and the loop would spin; leaving it
    // lets the count below report the failure.
    if (produced == kMessages && pending.empty()) break;
  }
  EXPECT_EQ(consumed, kMessages);
  EXPECT_EQ(r.buffered(), 0u);
}

TEST(Datagram, Parsing) {
  Bytes echo = buildMessage(cmdAddressEcho, TAddressEcho{});
  auto ok = parseDatagram(echo);
  EXPECT_EQ(ok.status, DatagramStatus::Ok);
  EXPECT_EQ(ok.message.payload.size(), 44u);

  Bytes longer = echo;
  longer.resize(300, 0xEE);  // bytes past the record are ignored
  EXPECT_EQ(parseDatagram(longer).message.payload.size(), 44u);

  EXPECT_EQ(parseDatagram(Bytes(echo.begin(), echo.end() - 1)).status, DatagramStatus::TooShort);
  EXPECT_EQ(parseDatagram(Bytes{}).status, DatagramStatus::Empty);
  EXPECT_EQ(parseDatagram(Bytes{200, 1, 2}).status, DatagramStatus::UnknownCode);
  auto keepAlive = parseDatagram(Bytes{PeerKeepAliveByte});
  EXPECT_EQ(keepAlive.status, DatagramStatus::Ok);
  EXPECT_TRUE(keepAlive.message.payload.empty());
}

TEST(BuildMessage, OneBufferOfCodeAndRecord) {
  Bytes m = buildMessage(cmdLogin, TLoginInfo{});
  EXPECT_EQ(m.size(), 125u);
  EXPECT_EQ(m[0], cmdLogin);
  EXPECT_EQ(buildMessage(cmdHeartbeat), Bytes{6});
  // A record of the wrong size for the code is refused, not sent.
  EXPECT_THROW(buildMessage(cmdBoardDelete, TBoardInfo{}), RecordError);
  EXPECT_THROW(buildMessage(cmdLogin), RecordError);
  EXPECT_THROW(buildMessage(40), RecordError);
  // No direction is passed, so a record that fits either one is accepted: TBoardInfo is what a
  // client sends, TBoardData what the server answers.
  EXPECT_NO_THROW(buildMessage(cmdBoardGet, TBoardInfo{}));
  EXPECT_NO_THROW(buildMessage(cmdBoardGet, TBoardData{}));
}

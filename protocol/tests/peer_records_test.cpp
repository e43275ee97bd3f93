// The records peers exchange, on their own or through the server: file transfer, audio and video,
// and the conversation records (invitation, typing), each field at its offset; the block
// arithmetic and the key of a transfer.
#include <gtest/gtest.h>

#include "protocol/framing.h"
#include "protocol/records.h"
#include "protocol/text.h"

using namespace mirelo;

namespace {

// Little-endian read: A1 0F 00 00 gives 4001. The top byte is widened to unsigned first, because
// shifting an int of 128 or more by 24 would run into the sign bit.
std::int32_t at32(const std::vector<std::uint8_t>& b, std::size_t off) {
  return static_cast<std::int32_t>(b[off] | b[off + 1] << 8 | b[off + 2] << 16 | std::uint32_t(b[off + 3]) << 24);
}

TEST(FileRecords, BlockCountsAndTheLastBlock) {
  struct Case {
    std::int64_t size, blocks;
  };
  for (const Case c : {Case{0, 0}, Case{1, 1}, Case{1280, 1}, Case{1281, 2}, Case{2560, 2}, Case{2561, 3}}) {
    SCOPED_TRACE(c.size);
    EXPECT_EQ(blockCount(c.size), c.blocks);
    // An empty file has no last block, so there is no index to ask for.
    if (c.blocks) {
      EXPECT_EQ(blockOfEnd(c.size, c.size), c.blocks - 1);  // the last block's end is the size
    }
  }
  // In a file of 2561 bytes block 0 ends at 1280, block 1 at 2560 and block 2 holds the one byte
  // left.
  EXPECT_EQ(blockOfEnd(1280, 2561), 0);
  EXPECT_EQ(blockOfEnd(2560, 2561), 1);
}

TEST(FileRecords, RecordsSitAtTheirOffsets) {
  TFileOffer o;
  o.ReceiverID = 7;
  o.SenderID = 9;
  o.FileKey = std::string(32, 'A');
  o.TransferID = "9_7_KEY_1";
  o.FileName = "报告.doc";
  // Five different bytes, more than 32 bits can hold, so the 05 at 224 and the 01 at 228 show that
  // the value is written as a little-endian 64-bit number.
  o.FileSize = 0x0102030405LL;
  o.IsImage = true;
  o.Room = {7, 9};
  o.PublicPort = 4242;
  const auto b = encode(o);
  ASSERT_EQ(b.size(), 344u);
  EXPECT_EQ(b[0], 7);
  EXPECT_EQ(b[4], 9);
  EXPECT_EQ(b[8], 32);
  EXPECT_EQ(b[41], 9);  // length of the TransferID
  // Text lengths count GBK bytes: two characters of two bytes and four ASCII characters make 8,
  // where UTF-8 would have 10.
  EXPECT_EQ(b[122], utf8ToGbk("报告.doc").size());
  EXPECT_EQ(b[224], 0x05);
  EXPECT_EQ(b[228], 0x01);
  EXPECT_EQ(b[232], 1);
  // The set writes its count first, then the IDs from 240 on.
  EXPECT_EQ(b[236], 2);
  EXPECT_EQ(b[240], 7);
  EXPECT_EQ(b[340] | (b[341] << 8), 4242);
  const auto back = decode<TFileOffer>(b);
  EXPECT_EQ(back.FileName, o.FileName);
  EXPECT_EQ(back.FileSize, o.FileSize);
  EXPECT_EQ(back.Room[1], 9);

  TFileData d;
  d.Offset = 1280;
  d.Length = 3;
  d.Data[0] = 0xAB;
  d.Digest[0] = 0xCD;
  d.Counter = 0x1122334455LL;
  const auto db = encode(d);
  ASSERT_EQ(db.size(), 1408u);
  EXPECT_EQ(db[89], 0x05);  // 1280 = 0x500 at 88
  EXPECT_EQ(db[96], 3);
  EXPECT_EQ(db[100], 0xAB);
  // Data takes its full 1280 bytes from 100 on even though Length is 3, so Digest stays at 1380.
  EXPECT_EQ(db[1380], 0xCD);
  EXPECT_EQ(db[1400], 0x55);

  TFileResume r;
  r.FirstBlock = 400;
  r.Count = 2;
  r.Map[0] = '1';
  const auto rb = encode(r);
  ASSERT_EQ(rb.size(), 500u);
  // 400 is 0x190, so it takes both bytes: 0x90 at 92 and 1 at 93.
  EXPECT_EQ(rb[92] | (rb[93] << 8), 400);
  EXPECT_EQ(rb[96], 2);
  EXPECT_EQ(rb[100], '1');
  EXPECT_EQ(encode(TFileReply{}).size(), 128u);
  EXPECT_EQ(encode(TFileAck{}).size(), 104u);
  EXPECT_EQ(encode(TFileCancel{}).size(), 88u);
  EXPECT_EQ(encode(TFileAbort{}).size(), 92u);
  EXPECT_EQ(encode(TFileDone{}).size(), 92u);
}

// The key is MD5 of the name and the decimal size, upper-case hex.
TEST(FileRecords, FileKey) {
  EXPECT_EQ(fileKeyOf("a.txt", 12), Md5ToHex(Md5OfString("a.txt12")));
  EXPECT_EQ(fileKeyOf("a.txt", 12).size(), 32u);
  EXPECT_NE(fileKeyOf("a.txt", 12), fileKeyOf("a.txt", 13));
}

TEST(MediaRecords, FieldsSitAtTheirOffsetsAndSizesMatchTheCommandTable) {
  // Every IP and port differs, so an address written in another's place is noticed.
  TChannelAddress a{"192.168.1.20", 4001, "10.0.0.7", 5002};
  TChannelAddress v{"192.168.1.21", 4003, "10.0.0.8", 5004};

  TAudioInvite inv;
  inv.TargetID = 7;
  inv.SenderID = 9;
  inv.Recipients = {9, 7};
  inv.Address = a;
  auto b = encode(inv);
  EXPECT_EQ(at32(b, 8), 2);
  EXPECT_EQ(at32(b, 16), 7);
  // Room for 16 IDs of 4 bytes is kept after the count, whatever it is, so the address begins at
  // 12 + 64 = 76.
  EXPECT_EQ(b[76], 12);
  EXPECT_EQ(std::string(b.begin() + 77, b.begin() + 89), "192.168.1.20");
  EXPECT_EQ(at32(b, 92), 4001);
  EXPECT_EQ(b[96], 8);
  EXPECT_EQ(at32(b, 112), 5002);
  EXPECT_EQ(decode<TAudioInvite>(b), inv);

  TAudioReply rep{7, 9, true, a};
  b = encode(rep);
  EXPECT_EQ(b[8], 1);
  EXPECT_EQ(b[9], 12);
  // The address starts right behind the one-byte flag; its 16-byte text field ends before 25, and
  // the port waits for a multiple of four.
  EXPECT_EQ(b[25] | b[26] | b[27], 0);  // padding
  EXPECT_EQ(at32(b, 28), 4001);
  EXPECT_EQ(b[32], 8);
  EXPECT_EQ(at32(b, 48), 5002);
  EXPECT_EQ(decode<TAudioReply>(b), rep);

  TVideoReply vr{7, 9, true, a, v};
  b = encode(vr);
  EXPECT_EQ(at32(b, 28), 4001);
  EXPECT_EQ(b[52], 12);
  EXPECT_EQ(at32(b, 68), 4003);
  EXPECT_EQ(at32(b, 88), 5004);
  EXPECT_EQ(decode<TVideoReply>(b), vr);

  TVideoInvite vi;
  vi.TargetID = 7;
  vi.SenderID = 9;
  vi.Audio = a;
  vi.Video = v;
  b = encode(vi);
  EXPECT_EQ(at32(b, 132), 4003);
  EXPECT_EQ(at32(b, 152), 5004);
  EXPECT_EQ(decode<TVideoInvite>(b), vi);

  TVideoData d;
  d.ChunkCount = 3;
  d.ChunkIndex = 2;
  d.ChunkSize = 460;
  // Filled to the end so that the byte at 479, the last of 460 starting at 20, can be checked next
  // to KeyFrame at 480.
  d.Data.fill(0xAB);
  d.KeyFrame = true;
  d.FrameNumber = 41;
  d.FrameSize = 1000;
  b = encode(d);
  EXPECT_EQ(at32(b, 8), 3);
  EXPECT_EQ(at32(b, 12), 2);
  EXPECT_EQ(at32(b, 16), 460);
  EXPECT_EQ(b[479], 0xAB);
  EXPECT_EQ(b[480], 1);
  EXPECT_EQ(at32(b, 484), 41);
  EXPECT_EQ(at32(b, 488), 1000);

  TAudioData s;
  s.DataLen = 130;
  EXPECT_EQ(at32(encode(s), 268), 130);
  TVideoCodecInfo c;
  c.Settings[12] = 'v';
  c.Settings[16] = 'd';
  b = encode(c);
  // Settings begins at record offset 4, so index 12 lands on 16.
  EXPECT_EQ(b[16], 'v');  // the compressor type at record offset 16
  EXPECT_EQ(b[20], 'd');  // the handler at 20

  // Every record builds a message of the size the command table gives.
  EXPECT_NO_THROW(buildMessage(cmdAudioInvite, inv));
  EXPECT_NO_THROW(buildMessage(cmdAudioReply, rep));
  EXPECT_NO_THROW(buildMessage(cmdAudioStop, TPeerNotice{}));
  EXPECT_NO_THROW(buildMessage(cmdAudioData, s));
  EXPECT_NO_THROW(buildMessage(cmdVideoInvite, vi));
  EXPECT_NO_THROW(buildMessage(cmdVideoReply, vr));
  EXPECT_NO_THROW(buildMessage(cmdVideoData, d));
  EXPECT_NO_THROW(buildMessage(cmdVideoFormat, TVideoFormatInfo{}));
  EXPECT_NO_THROW(buildMessage(cmdVideoCodec, c));

}

TEST(ConversationRecords, PlaceEveryFieldAtItsOffset) {
  TInviteInfo inv{42, {5, 6}, {1, 2, 3}};
  const auto bytes = encode(inv);
  ASSERT_EQ(bytes.size(), 140u);
  EXPECT_EQ(peekInt32(bytes, 0), 42);
  EXPECT_EQ(peekInt32(bytes, 4), 2);
  EXPECT_EQ(peekInt32(bytes, 8), 5);
  EXPECT_EQ(peekInt32(bytes, 12), 6);
  EXPECT_EQ(peekInt32(bytes, 16), 0);  // unused IDs are zero
  // The first set ends at 8 + 16 * 4 = 72, where the second one's count stands; its third ID is at
  // 76 + 8 = 84.
  EXPECT_EQ(peekInt32(bytes, 72), 3);
  EXPECT_EQ(peekInt32(bytes, 84), 3);
  EXPECT_EQ(decode<TInviteInfo>(bytes), inv);

  TTypingInfo t{7, 8, true, {8, 7}};
  const auto tb = encode(t);
  ASSERT_EQ(tb.size(), 80u);
  EXPECT_EQ(tb[8], 1);
  EXPECT_EQ(peekInt32(tb, 12), 2);
  EXPECT_EQ(peekInt32(tb, 16), 8);
  EXPECT_EQ(decode<TTypingInfo>(tb), t);

  // A count out of range is clamped; a short record is refused.
  auto bad = tb;
  pokeInt32(bad, 12, 99);
  // A count of 99 would run past the 80-byte record; the set has 16 slots, 16 + 64 = 80.
  EXPECT_EQ(decode<TTypingInfo>(bad).Set.size(), 16u);
  EXPECT_THROW(decode<TTypingInfo>(std::span(tb).first(40)), RecordError);
}

}  // namespace

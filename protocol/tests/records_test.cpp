/*
 * Pins down the byte layout of the records, so that a change to a field, its order or its default
 * shows up as a failed comparison. Image builds the expected bytes by hand, independently of
 * encode(), and several RecordImage tests compare the two and decode the image back. Others cover
 * texts and lengths that do not fit their fields. The typed suite then pushes random images
 * through decode() and encode() for each listed record, and the last test holds the record sizes
 * against payloadSize().
 */
#include <gtest/gtest.h>

#include <bit>
#include <random>

#include "protocol/records.h"
#include "protocol/text.h"

using namespace mirelo;

namespace {

// A record image placed by hand, field by field, from the documented offsets.
struct Image {
  // Starts all zero, so padding, unset fields and the bytes behind a short text are expected to be
  // zero too. The setters return the image for chaining and do not check offsets, so each write
  // must fit within n.
  explicit Image(std::size_t n) : b(n, 0) {}
  Image& i32(std::size_t off, std::int32_t v) {
    // Low byte first: 1234 is 0x04D2 and gives D2 04 00 00. The cast to unsigned makes shifting a
    // negative value plain bit work.
    for (int i = 0; i < 4; ++i) b[off + i] = static_cast<std::uint8_t>(static_cast<std::uint32_t>(v) >> (8 * i));
    return *this;
  }
  Image& f64(std::size_t off, double v) {
    auto u = std::bit_cast<std::uint64_t>(v);
    for (int i = 0; i < 8; ++i) b[off + i] = static_cast<std::uint8_t>(u >> (8 * i));
    return *this;
  }
  Image& byte(std::size_t off, std::uint8_t v) {
    b[off] = v;
    return *this;
  }
  Image& bytes(std::size_t off, std::string_view s) {
    for (std::size_t i = 0; i < s.size(); ++i) b[off + i] = static_cast<std::uint8_t>(s[i]);
    return *this;
  }
  // A short string is one length byte and then the text, with no terminator. The length counts GBK
  // bytes, so callers pass text already encoded: two Chinese characters give 4.
  Image& ss(std::size_t off, std::string_view gbk) {
    b[off] = static_cast<std::uint8_t>(gbk.size());
    return bytes(off + 1, gbk);
  }
  std::vector<std::uint8_t> b;
};

}  // namespace

TEST(RecordImage, LoginInfo) {
  TLoginInfo r;
  r.UserCode = "user1";
  r.Password = "pass";
  r.StateText = "联机";
  r.LocalIP = "192.168.1.5";
  r.LocalPort = 1234;
  r.MachineId = "a1b2c3";
  r.HasAudioDevice = true;
  Image img(124);
  // Each text field is one byte longer than its capacity, so 20 bytes of UserCode put the next
  // field at 21. The 30 at offset 120 is not set above; it is the record's default and must be
  // written too.
  img.ss(0, "user1").ss(21, "pass").ss(42, "\xC1\xAA\xBB\xFA").ss(63, "192.168.1.5").i32(80, 1234)
      .ss(84, "a1b2c3").byte(115, 1).byte(116, 0).i32(120, 30);
  EXPECT_EQ(encode(r), img.b);
  EXPECT_EQ(decode<TLoginInfo>(img.b), r);
}

TEST(RecordImage, ChatMessage) {
  TChatMessage m;
  m.ReceiverID = 2;
  m.SenderID = 1;
  // The length is given because the literal contains a zero byte, which would otherwise end it
  // after one character. Text goes into the image as raw bytes, 4 + 12 = 16, with no GBK
  // conversion.
  m.Text = std::string("\x01\x00\xFF\x10", 4) + std::string(12, 'c');
  m.SendTime = 46369.5;
  m.Stamp = 123456;
  m.FontName = "宋体";
  m.FontColor = 0xFF;
  m.FontSize = 9;
  m.Bold = true;
  m.StrikeOut = true;
  m.RoomCount = 2;
  m.Room[0] = 1;
  m.Room[1] = 2;
  Image img(504);
  img.i32(0, 2).i32(4, 1).i32(8, 16).f64(16, 46369.5).i32(24, 123456).ss(28, "\xCB\xCE\xCC\xE5")
      .i32(52, 0xFF).i32(56, 9).byte(60, 1).byte(63, 1).bytes(64, m.Text).i32(436, 2).i32(440, 1)
      .i32(444, 2);
  EXPECT_EQ(encode(m), img.b);
  TChatMessage back = decode<TChatMessage>(img.b);
  EXPECT_EQ(back.TextLength, 16);
  // decode() fills in the real length, while m still holds kAutoLength, with which encode()
  // counted the text itself; without this reset equal messages would compare unequal.
  back.TextLength = kAutoLength;
  EXPECT_EQ(back, m);
}

TEST(RecordImage, EmployeeListItem) {
  TEmployeeListItem item;
  item.Index = 3;
  item.Count = 50;
  TEmployeeInfo& e = item.Employee;
  e.UserID = 7;
  e.DeptID = 2;
  e.ListIndex = 2;
  e.UserCode = "user7";
  e.UserName = "张三";
  e.StateText = "断开";
  e.JobLevel = "Staff/本部门";
  e.LevelID = 1;
  e.SendID = 2;
  e.BoardID = 3;
  e.PeerIP = "10.0.0.9";
  e.PeerPort = 5000;
  e.HasVideoDevice = true;
  e.ThePosition = 12;
  Image img(280);
  img.i32(0, 3).i32(4, 50);
  // The employee record follows two 4-byte integers, so its own offsets are shifted by 8. The "M"
  // at o + 95 is a default that the test does not set.
  const std::size_t o = 8;
  img.i32(o + 0, 7).i32(o + 4, 2).i32(o + 8, 2).ss(o + 12, "user7").ss(o + 54, "\xD5\xC5\xC8\xFD")
      .ss(o + 95, "M").ss(o + 97, "\xB6\xCF\xBF\xAA").ss(o + 118, "Staff/\xB1\xBE\xB2\xBF\xC3\xC5")
      .i32(o + 156, 1).i32(o + 160, 2).i32(o + 164, 3).ss(o + 192, "10.0.0.9").i32(o + 208, 5000)
      .byte(o + 244, 1).i32(o + 256, 12);
  EXPECT_EQ(encode(item), img.b);
  EXPECT_EQ(decode<TEmployeeListItem>(img.b), item);
}

TEST(RecordImage, ShortStringLengthRules) {
  Image img(28);
  img.i32(0, 9).ss(4, "abXYZ").byte(4, 2);  // bytes past the length are not text
  EXPECT_EQ(decode<TStateInfo>(img.b).StateText, "ab");
  img.byte(4, 200);  // a length beyond the capacity reads the capacity
  EXPECT_EQ(decode<TStateInfo>(img.b).StateText.size(), 20u);

  TEmployeeInfo e;
  e.UserName = std::string(45, 'n');  // arrives as its first 40 bytes
  EXPECT_EQ(decode<TEmployeeInfo>(encode(e)).UserName, std::string(40, 'n'));
  std::string wide;
  for (int i = 0; i < 25; ++i) wide += "文";
  e.UserName = "x" + wide;  // never split a double-byte character
  // 1 + 19 * 2 = 39 bytes fit; a twentieth character would need 41 where the field holds 40. The
  // last byte of the field, at 54 + 40, therefore stays zero.
  auto img2 = encode(e);
  EXPECT_EQ(img2[54], 39);
  EXPECT_EQ(img2[54 + 40], 0);
  EXPECT_EQ(decode<TEmployeeInfo>(img2).UserName, "x" + wide.substr(0, 19 * 3));
}

TEST(RecordImage, BoardInfoIsTheHeadOfBoardData) {
  TBoardInfo info;
  info.ID = 5;
  info.FromID = 1;
  info.FromName = "User 1";
  info.WhoName = "李四";
  info.CreateDate = 46369.25;
  info.HintDate = 46370;
  info.Title = "通知";
  info.TypeID = 2;
  TBoardData data;
  data.ID = info.ID;
  data.FromID = info.FromID;
  data.FromName = info.FromName;
  data.WhoName = info.WhoName;
  data.CreateDate = info.CreateDate;
  data.HintDate = info.HintDate;
  data.Title = info.Title;
  data.TypeID = 2;
  data.Content = "正文";
  auto a = encode(info), b = encode(data);
  // Only the first 213 bytes are compared. TypeID comes after them, at 216 in the short record but
  // at 1264 in the long one, so the whole image of info is not a prefix of data.
  EXPECT_TRUE(std::equal(a.begin(), a.begin() + 213, b.begin()));
  EXPECT_EQ(peekInt32(a, 216), 2);
  EXPECT_EQ(peekInt32(b, 1264), 2);
  EXPECT_EQ(peekInt32(b, 1268), 4);  // GBK length of the body
}

TEST(RecordImage, WorkContentHoldsAtMost999Bytes) {
  TWorkData w;
  w.Content = std::string(1200, 'w');
  auto img = encode(w);
  // With no ContentLength set, encode() stores the length after the cut, 999 and not 1200. Content
  // starts at 105, so its last byte is at 1103 and the next stays zero.
  EXPECT_EQ(peekInt32(img, 1108), 999);
  EXPECT_EQ(img[105 + 998], 'w');
  EXPECT_EQ(img[105 + 999], 0);

  // A stored body longer than the field keeps its full length in ContentLength.
  w.ContentLength = 1500;
  TWorkData back = decode<TWorkData>(encode(w));
  EXPECT_EQ(back.ContentLength, 1500);
  EXPECT_EQ(back.Content.size(), 999u);

  // Lengths out of range never read past the field.
  pokeInt32(img, 1108, -7);
  EXPECT_EQ(decode<TWorkData>(img).Content, "");
}

// ---- every record: size and round trip ----

template <class R>
class EveryRecord : public ::testing::Test {};

using AllRecords =
    ::testing::Types<TLoginInfo, TLoginResult, TStateInfo, TDeptInfo, TDeptListItem, TEmployeeInfo,
                     TEmployeeListItem, THeartbeat, TChatMessage, TMessageAck, TNamePassword,
                     TUserRenamed, TSysMsg, TSysMsgDelete, TBoardInfo, TBoardData, TWorkData,
                     TWorkInfo, TWorkRow, TAddressEcho, TPeerConnect, TPeerProbe, TPeerConnected,
                     TPeerAddress, TMediaRelayRequest, TInviteInfo, TTypingInfo, TFileOffer, TFileReply,
                     TFileData, TFileAck, TFileCancel, TFileAbort, TFileDone, TFileResume, TAudioInvite,
                     TAudioReply, TPeerNotice, TAudioData, TVideoInvite, TVideoReply, TVideoFormatInfo,
                     TVideoCodecInfo, TVideoData>;
// Runs each typed test once per listed type; a record missing from AllRecords gets no round trip.
TYPED_TEST_SUITE(EveryRecord, AllRecords);

// Decoding a random image of printable bytes gives a record with every field set (texts,
// lengths, dates all non-trivial); encoding and decoding it again must give it back.
TYPED_TEST(EveryRecord, RoundTrips) {
  std::mt19937 rng(12345);
  for (int round = 0; round < 20; ++round) {
    std::vector<std::uint8_t> img(TypeParam::kSize);
    // Values run from 0x20 to 0x7E, which GBK and UTF-8 encode alike. As length bytes they are at
    // least 32, and as 32-bit counts far too large, so the clamping is exercised as well.
    for (auto& b : img) b = static_cast<std::uint8_t>(0x20 + rng() % 0x5F);
    TypeParam r = decode<TypeParam>(img);
    auto again = encode(r);
    ASSERT_EQ(again.size(), TypeParam::kSize);
    // Records are compared, not images: decode() has already clamped lengths and ignored padding,
    // so again may differ from img.
    EXPECT_EQ(decode<TypeParam>(again), r);
  }
  EXPECT_THROW(decode<TypeParam>(std::vector<std::uint8_t>(TypeParam::kSize - 1)), RecordError);
}

TEST(EveryRecordSize, MatchesTheCommandTable) {
  struct Row {
    std::uint8_t code;
    Direction dir;
    std::size_t size;
  } rows[] = {
      {cmdLogin, Direction::ClientToServer, TLoginInfo::kSize},
      {cmdLoginResult, Direction::ServerToClient, TLoginResult::kSize},
      {cmdUserState, Direction::ClientToServer, TStateInfo::kSize},
      {cmdDeptItem, Direction::ServerToClient, TDeptListItem::kSize},
      {cmdUserItem, Direction::ServerToClient, TEmployeeListItem::kSize},
      {cmdHeartbeat, Direction::ClientToServer, THeartbeat::kSize},
      {cmdChatMessage, Direction::ClientToServer, TChatMessage::kSize},
      {cmdMessageStored, Direction::ServerToClient, TMessageAck::kSize},
      {cmdChangeNamePassword, Direction::ClientToServer, TNamePassword::kSize},
      {cmdUserRenamed, Direction::ServerToClient, TUserRenamed::kSize},
      {cmdSysMsgItem, Direction::ServerToClient, TSysMsg::kSize},
      {cmdSysMsgSend, Direction::ClientToServer, TSysMsg::kSize},
      {cmdSysMsgDelete, Direction::ClientToServer, TSysMsgDelete::kSize},
      {cmdBoardItem, Direction::ServerToClient, TBoardInfo::kSize},
      {cmdBoardGet, Direction::ClientToServer, TBoardInfo::kSize},
      {cmdBoardGet, Direction::ServerToClient, TBoardData::kSize},
      {cmdBoardSave, Direction::ClientToServer, TBoardData::kSize},
      {cmdBoardDelete, Direction::ServerToClient, TBoardData::kSize},
      {cmdWorkSave, Direction::ClientToServer, TWorkData::kSize},
      {cmdWorkSave, Direction::ServerToClient, TWorkInfo::kSize},
      {cmdWorkGet, Direction::ServerToClient, TWorkData::kSize},
      {cmdWorkQuery, Direction::ClientToServer, TWorkData::kSize},
      {cmdWorkQuery, Direction::ServerToClient, TWorkRow::kSize},
      {cmdAddressEcho, Direction::Udp, TAddressEcho::kSize},
      {cmdPeerConnect, Direction::Udp, TPeerConnect::kSize},
      {cmdPeerProbe, Direction::Udp, TPeerProbe::kSize},
      {cmdPeerProbeRequest, Direction::Udp, TPeerProbe::kSize},
      {cmdPeerConnected, Direction::Udp, TPeerConnected::kSize},
      {cmdPeerAddress, Direction::ClientToServer, TPeerAddress::kSize},
      {cmdMediaRelay, Direction::ClientToServer, TMediaRelayRequest::kSize},
      {cmdInvite, Direction::ClientToServer, TInviteInfo::kSize},
      {cmdTyping, Direction::ClientToServer, TTypingInfo::kSize},
      {cmdFileOffer, Direction::ClientToServer, TFileOffer::kSize},
      {cmdFileReply, Direction::ClientToServer, TFileReply::kSize},
      {cmdFileData, Direction::Udp, TFileData::kSize},
      {cmdFileAck, Direction::Udp, TFileAck::kSize},
      {cmdFileCancel, Direction::ClientToServer, TFileCancel::kSize},
      {cmdFileAbort, Direction::ClientToServer, TFileAbort::kSize},
      {cmdFileDone, Direction::ClientToServer, TFileDone::kSize},
      {cmdFileResume, Direction::ClientToServer, TFileResume::kSize},
      {cmdAudioInvite, Direction::ClientToServer, TAudioInvite::kSize},
      {cmdAudioReply, Direction::ClientToServer, TAudioReply::kSize},
      {cmdAudioCancel, Direction::ClientToServer, TPeerNotice::kSize},
      {cmdAudioStop, Direction::ClientToServer, TPeerNotice::kSize},
      {cmdAudioData, Direction::Udp, TAudioData::kSize},
      {cmdVideoInvite, Direction::ClientToServer, TVideoInvite::kSize},
      {cmdVideoReply, Direction::ClientToServer, TVideoReply::kSize},
      {cmdVideoCancel, Direction::ClientToServer, TPeerNotice::kSize},
      {cmdVideoStop, Direction::ClientToServer, TPeerNotice::kSize},
      {cmdVideoFormat, Direction::Udp, TVideoFormatInfo::kSize},
      {cmdVideoCodec, Direction::Udp, TVideoCodecInfo::kSize},
      {cmdVideoData, Direction::Udp, TVideoData::kSize},
  };
  // payloadSize() gives an optional, so a code missing from the table fails here as well as a
  // wrong size.
  for (const auto& r : rows) EXPECT_EQ(payloadSize(r.dir, r.code), r.size) << commandName(r.code);
  // These two travel inside their list items and have no row above: 8 + 272 = 280 is the size of
  // TEmployeeListItem.
  EXPECT_EQ(TDeptInfo::kSize, 80u);
  EXPECT_EQ(TEmployeeInfo::kSize, 272u);
}

// The pieces of a file transfer on their own: record layouts, block arithmetic, the safe file
// name of an offer, the speed and time texts.
#include <gtest/gtest.h>

#include "protocol/records.h"
#include "client/peer/file_transfers.h"
#include "client/peer/ui/transfer_html.h"
#include "protocol/text.h"

using namespace mirelo;
using namespace mirelo::client;

namespace {

TEST(TransferParts, BlockCountsAndTheLastBlock) {
  struct Case {
    std::int64_t size, blocks;
  };
  for (const Case c : {Case{0, 0}, Case{1, 1}, Case{1280, 1}, Case{1281, 2}, Case{2560, 2}, Case{2561, 3}}) {
    SCOPED_TRACE(c.size);
    EXPECT_EQ(blockCount(c.size), c.blocks);
    if (c.blocks) {
      EXPECT_EQ(blockOfEnd(c.size, c.size), c.blocks - 1);  // the last block's end is the size
    }
  }
  EXPECT_EQ(blockOfEnd(1280, 2561), 0);
  EXPECT_EQ(blockOfEnd(2560, 2561), 1);
}

TEST(TransferParts, RecordsSitAtTheirOffsets) {
  TFileOffer o;
  o.ReceiverID = 7;
  o.SenderID = 9;
  o.FileKey = std::string(32, 'A');
  o.TransferID = "9_7_KEY_1";
  o.FileName = "报告.doc";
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
  EXPECT_EQ(b[122], utf8ToGbk("报告.doc").size());
  EXPECT_EQ(b[224], 0x05);
  EXPECT_EQ(b[228], 0x01);
  EXPECT_EQ(b[232], 1);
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
  EXPECT_EQ(db[1380], 0xCD);
  EXPECT_EQ(db[1400], 0x55);

  TFileResume r;
  r.FirstBlock = 400;
  r.Count = 2;
  r.Map[0] = '1';
  const auto rb = encode(r);
  ASSERT_EQ(rb.size(), 500u);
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
TEST(TransferParts, FileKey) {
  EXPECT_EQ(fileKeyOf("a.txt", 12), Md5ToHex(Md5OfString("a.txt12")));
  EXPECT_EQ(fileKeyOf("a.txt", 12).size(), 32u);
  EXPECT_NE(fileKeyOf("a.txt", 12), fileKeyOf("a.txt", 13));
}

// Names from an offer are reduced to a bare name before they touch the disk.
TEST(TransferParts, OfferedNamesBecomeBareNames) {
  struct Case {
    const char* offered;
    const char* safe;
  };
  for (const Case c : {Case{"report.doc", "report.doc"}, Case{"..\\..\\Windows\\win.ini", "win.ini"},
                       Case{"../../.bashrc", ".bashrc"}, Case{"/etc/passwd", "passwd"}, Case{"..", "file"},
                       Case{"", "file"}, Case{"dir/", "file"}, Case{"CON", "_CON"}, Case{"nul.txt", "_nul.txt"},
                       Case{"LPT1.log", "_LPT1.log"}, Case{"a:b*c?.txt", "a_b_c_.txt"}, Case{"name. ", "name"},
                       Case{"中文 名.txt", "中文 名.txt"}}) {
    SCOPED_TRACE(c.offered);
    EXPECT_EQ(safeFileName(QString::fromUtf8(c.offered)), QString::fromUtf8(c.safe));
  }
}

// The speed shows its real value (1000 B/s is 1000, not "100"), with units.
TEST(TransferParts, SpeedAndTimeTexts) {
  struct Case {
    double bps;
    const char* text;
  };
  for (const Case c : {Case{0, "0 字节/秒"}, Case{999, "999 字节/秒"}, Case{1000, "1000 字节/秒"}, Case{1001, "1.00 K/秒"},
                       Case{12345, "12.3 K/秒"}, Case{123456, "123 K/秒"}, Case{999999, "1000 K/秒"},
                       Case{2500000, "2.50 M/秒"}, Case{123000000, "123 M/秒"}}) {
    SCOPED_TRACE(c.bps);
    EXPECT_EQ(speedText(c.bps), QString::fromUtf8(c.text));
  }
  EXPECT_EQ(timeLeftText(1000, 0), "--:--");
  EXPECT_EQ(timeLeftText(0, 10), "0:00");
  EXPECT_EQ(timeLeftText(125, 1), "2:05");
  EXPECT_EQ(timeLeftText(3 * 3600 + 61, 1), "3:01:01");
}

TEST(TransferParts, FragmentsEscapeNamesAndCarryTheLinks) {
  TransferView v;
  v.id = "3_4_K_1";
  v.fileName = "<b>\"x\".txt";
  v.senderName = "A&B";
  v.receiverName = "C";
  v.size = 2048;
  v.direction = 1;
  const QString r = transfer_html::offer(v, "/app/", true);
  EXPECT_TRUE(r.contains("href=\"TFAccept_3_4_K_1\""));
  EXPECT_TRUE(r.contains("href=\"TFdecline_3_4_K_1\""));
  EXPECT_TRUE(r.contains("A&amp;B 要给您发送文件：&lt;b&gt;&quot;x&quot;.txt（2 K）"));
  EXPECT_FALSE(r.contains("<b>"));
  const QString s = transfer_html::offer(v, "/app/", false);
  EXPECT_TRUE(s.contains("href=\"TFCancel_3_4_K_1\""));
  v.path = "/home/u/a \"b\".txt";
  const QString done = transfer_html::completed(v, "/app/", true);
  EXPECT_TRUE(done.contains("href=\"about:blankFile://_/home/u/a &quot;b&quot;.txt\""));
  v.done = 1024;
  v.speed = 1000;
  EXPECT_EQ(transfer_html::progressText(v), QString::fromUtf8("已传输 1 K，剩余 1 K，速度 1000 字节/秒，剩余时间 0:02"));
}

}  // namespace

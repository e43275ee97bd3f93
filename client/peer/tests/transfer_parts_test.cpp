// The pieces of a file transfer on their own: the safe file name of an offer, the speed and time
// texts. The records and the block arithmetic are tested with the protocol.
#include <gtest/gtest.h>

#include "protocol/records.h"
#include "client/peer/file_transfers.h"
#include "client/peer/transfer_texts.h"
#include "client/peer/ui/transfer_html.h"
#include "protocol/text.h"

using namespace mirelo;
using namespace mirelo::client;

namespace {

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

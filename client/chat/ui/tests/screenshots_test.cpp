// Pictures of the conversation window for the documentation, offscreen: a two-person and a
// five-person conversation with faces, fonts and colours. Written into the build tree, or into
// MIRELO_SCREENSHOT_DIR (<source>/docs/screenshots refreshes the published ones).
#include <gtest/gtest.h>

#include <QDir>
#include <QListWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTextEdit>

#include "client/chat/ui/chat_windows.h"
#include "client/chat/ui/chating_form.h"
#include "client/contacts/directory.h"
#include "protocol/des_str.h"
#include "protocol/text.h"

using namespace mirelo;
using namespace mirelo::client;

namespace {

// Builds conversation windows from invented accounts and messages and saves what they render as
// PNG files. The test fills a Directory with five users, wires stub callbacks into a
// ChatEnvironment for ChatWindows, and passes rows of Line through record, which turns each into
// the encrypted TChatMessage that ShowChatMessage takes. Once pending events have run, the window
// is grabbed and saved in the folder from shotDir. That function prefers the environment variable
// to the compiled-in path and creates the folder, because QImage::save does not.
QString shotDir() {
  QString dir = qEnvironmentVariable("MIRELO_SCREENSHOT_DIR");
  if (dir.isEmpty()) dir = QStringLiteral(MIRELO_SCREENSHOT_DIR);
  QDir().mkpath(dir);
  return dir;
}

struct Line {
  std::int32_t from;
  const char* text;
  const char* font;
  std::int32_t colour;  // TColor
  int size;
  bool bold, italic;
};

// The text goes from UTF-8 to GBK and is then encrypted, so TextLength counts the encrypted string
// and must be set after it. std::copy does not grow Room, so room must not have more members than
// Room has elements.
TChatMessage record(const Line& l, const TRecipientSet& room, int minute) {
  TChatMessage m;
  m.SenderID = l.from;
  m.SendTime = 46369.0 + (9 * 60 + minute) / 1440.0;  // 2026-12-13 09:mm
  m.FontName = l.font;
  m.FontColor = l.colour;
  m.FontSize = l.size;
  m.Bold = l.bold;
  m.Italic = l.italic;
  m.Text = DesEncryptString(utf8ToGbk(l.text), ChatKey);
  m.TextLength = static_cast<std::int32_t>(m.Text.size());
  m.RoomCount = static_cast<std::int32_t>(room.size());
  std::copy(room.begin(), room.end(), m.Room.begin());
  return m;
}

}  // namespace

TEST(Screenshots, Conversations) {
  // As the program shows dates on a machine without a locale of its own.
  const QLocale before;
  QLocale::setDefault(QLocale(QLocale::Chinese, QLocale::China));
  QTemporaryDir tmp;
  Directory directory;
  // Entry 0 is a blank filler, so a user ID from 1 to 5 indexes both tables directly.
  const char* names[] = {"", "王军", "张伟", "刘洋", "陈静", "赵敏"};
  const char* states[] = {"", "联机", "联机", "忙碌", "离开", "断开"};
  for (int id = 1; id <= 5; ++id) {
    TEmployeeInfo e;
    e.UserID = id;
    e.UserCode = "u" + std::to_string(id);
    e.UserName = names[id];
    e.StateText = states[id];
    e.HasVideoDevice = id == 2;
    directory.addAccount(e, "u1");
  }
  ChatEnvironment env;
  env.directory = &directory;
  env.folders = Folders::under(tmp.path(), QStringLiteral(MIRELO_ART_DIR));
  env.folders.HistoryDir = tmp.filePath("History/");
  env.themeColour = [] { return 0x00E0B080u; };  // a light blue
  env.queueForTray = [](ConversationWindow*) {};
  env.sendChat = [](TChatMessage&) { return true; };
  // env is moved from here, so each of its fields must be set above. It points at directory, which
  // is declared earlier and therefore outlives windows.
  ChatWindows windows(std::move(env));

  const TRecipientSet two{1, 2};
  TChatingForm* w = windows.FindOrCreateChatWindow(two, true);
  w->resize(560, 470);
  w->show();
  const Line talk[] = {
      {2, "王总，早上好 :) 方案的第二版已经放到共享目录了。", "宋体", 0x00000000, 10, false, false},
      {1, "好的，我十点前看完 (y)", "微软雅黑", 0x00800000, 10, true, false},
      {2, "预算部分改了三处，详见 http://intranet/plan/v2 (i)", "宋体", 0x00006400, 10, false, true},
      {1, "收到 ;) 中午一起吃饭？ (pi) (c)", "微软雅黑", 0x00800000, 10, true, false},
  };
  int minute = 0;
  // minute is raised before each record, giving 09:02, 09:04, 09:06 and 09:08.
  for (const Line& l : talk) w->ShowChatMessage(QString::fromUtf8(names[l.from]), false, record(l, two, minute += 2));
  w->ShowTyping(true);
  QTest::keyClicks(w->MsgInput, "OK :D ");
  QCoreApplication::processEvents();
  const QImage a = w->grab().toImage();
  ASSERT_FALSE(a.isNull());
  EXPECT_TRUE(a.save(shotDir() + "/chat-two.png"));

  const TRecipientSet five{1, 2, 3, 4, 5};
  TChatingForm* g = windows.FindOrCreateChatWindow(five, true);
  g->resize(640, 500);
  g->show();
  const Line meeting[] = {
      {1, "各位，周五的评审会改到下午三点 (o)", "微软雅黑", 0x00800000, 10, true, false},
      {3, "没问题 (y)", "宋体", 0x000000C0, 9, false, false},
      {4, "我把测试报告带上 :)", "楷体", 0x00808000, 11, false, true},
      {2, "会议室订好了：三楼 301 (f)", "宋体", 0x00006400, 10, false, false},
      {3, "需要准备演示环境吗？ :s", "宋体", 0x000000C0, 9, false, false},
  };
  minute = 30;
  for (const Line& l : meeting) g->ShowChatMessage(QString::fromUtf8(names[l.from]), false, record(l, five, minute += 1));
  g->tUserList->setCurrentRow(1);
  QCoreApplication::processEvents();
  const QImage b = g->grab().toImage();
  ASSERT_FALSE(b.isNull());
  EXPECT_TRUE(b.save(shotDir() + "/chat-five.png"));
  // The default locale belongs to the whole process; before was copied ahead of the first
  // setDefault, so tests that run later get the old one back.
  QLocale::setDefault(before);
}

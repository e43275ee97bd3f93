// The conversation window at scale: a shown window (offscreen) receives 10 000 messages through
// ShowChatMessage, then the next ones are timed one by one, each until the pane has laid it out
// and scrolled to the bottom. Without and with the history entry each message also writes. Prints
// what it measured and the machine it ran on.
//   mirelo-chat-window-bench [messages] [appends] [invitations]
#include <QAbstractTextDocumentLayout>
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QScrollBar>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QTextBrowser>
#include <QThread>
#include <algorithm>
#include <cstdio>
#include <vector>

#include "client/chat/ui/chat_windows.h"
#include "client/chat/ui/chating_form.h"
#include "client/contacts/directory.h"
#include "protocol/des_str.h"
#include "protocol/text.h"

using namespace mirelo;
using namespace mirelo::client;

namespace {

TChatMessage message(int i) {
  TChatMessage m;
  m.SenderID = 2;
  m.ReceiverID = 1;
  m.SendTime = 46000.0 + i / 86400.0;
  m.FontName = "宋体";
  m.FontSize = 9;
  m.Bold = i % 3 == 0;
  const std::string text = "第 " + std::to_string(i) + " 条消息：明天上午九点开会 & 讨论 <方案> :) http://intranet/a";
  m.Text = DesEncryptString(utf8ToGbk(text), ChatKey);
  m.TextLength = static_cast<std::int32_t>(m.Text.size());
  m.RoomCount = 2;
  m.Room[0] = 2;
  m.Room[1] = 1;
  return m;
}

double ms(const QElapsedTimer& t) { return t.nsecsElapsed() / 1e6; }

}  // namespace

int main(int argc, char** argv) {
  if (qgetenv("QT_QPA_PLATFORM").isEmpty()) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  const int messages = argc > 1 ? std::atoi(argv[1]) : 10000;
  const int appends = argc > 2 ? std::atoi(argv[2]) : 200;
  QTemporaryDir tmp;
  QDir().mkpath(tmp.filePath("History"));
  Directory directory;
  for (int id = 1; id <= 2; ++id) {
    TEmployeeInfo e;
    e.UserID = id;
    e.UserCode = id == 1 ? "me" : "li";
    e.UserName = id == 1 ? "张三" : "李四";
    e.StateText = "联机";
    directory.addAccount(e, "me");
  }
  ChatEnvironment env;
  env.directory = &directory;
  env.folders = Folders::under(tmp.path());
  env.folders.HistoryDir = tmp.filePath("History/");
  env.queueForTray = [](ConversationWindow*) {};
  ChatWindows windows(std::move(env));
  TChatingForm* w = windows.FindOrCreateChatWindow(TRecipientSet{1, 2}, true);
  w->show();
  QCoreApplication::processEvents();

  std::printf("machine: %s, %s, %d threads\n", qPrintable(QSysInfo::prettyProductName()),
              qPrintable(QSysInfo::currentCpuArchitecture()), QThread::idealThreadCount());
  auto settle = [&] {
    // What the user waits for: the new message laid out and the pane at its end.
    w->MsgContent->document()->documentLayout()->documentSize();
    QScrollBar* v = w->MsgContent->verticalScrollBar();
    return v->value() == v->maximum();
  };
  QElapsedTimer t;
  t.start();
  for (int i = 0; i < messages; ++i) {
    w->ShowChatMessage(QStringLiteral("李四"), false, message(i));
    if (i % 500 == 0) QCoreApplication::processEvents();
  }
  settle();
  std::printf("window: %d received messages shown in %.0f ms\n", messages, ms(t));
  for (bool log : {false, true}) {
    std::vector<double> each;
    bool atEnd = true;
    for (int i = 0; i < appends; ++i) {
      t.restart();
      w->ShowChatMessage(QStringLiteral("李四"), log, message(messages + i));
      atEnd = settle() && atEnd;
      each.push_back(ms(t));
      QCoreApplication::processEvents();  // paint between messages, outside the clock
    }
    std::sort(each.begin(), each.end());
    std::printf("window after %d messages, next message%s, %d appends: median %.3f ms, p95 %.3f ms, max %.3f ms%s\n",
                messages, log ? " with its history entry" : "", appends, each[each.size() / 2],
                each[each.size() * 95 / 100], each.back(), atEnd ? "" : " (pane not at its end!)");
  }
  // Invitations keep their elements followed for the rest of the window's life: with many of them
  // shown, the next message and a change of the newest invitation's state.
  const int invitations = argc > 3 ? std::atoi(argv[3]) : 1000;
  t.restart();
  for (int i = 0; i < invitations; ++i)
    w->AppendHtml(QStringLiteral("<table width=\"100%\"><tr><td><img id=\"Image_%1\" src=\"Audio.gif\"> <span "
                                 "id=\"Action%1\">李四 邀请您开始音频对话，您可以选择 <a href=\"AHAccept_%1\">接受</a> 或 "
                                 "<a href=\"AHdecline_%1\">拒绝</a> 该邀请。</span></td></tr></table>")
                      .arg(i));
  settle();
  std::printf("window: %d invitations shown in %.0f ms\n", invitations, ms(t));
  std::vector<double> each, change;
  for (int i = 0; i < appends; ++i) {
    t.restart();
    w->ShowChatMessage(QStringLiteral("李四"), false, message(messages + appends + i));
    settle();
    each.push_back(ms(t));
    QCoreApplication::processEvents();
    t.restart();
    w->setElementHtml(QStringLiteral("Action%1").arg(invitations - 1 - i % invitations),
                      QStringLiteral("李四 邀请您开始音频对话 <font color=\"#990000\">（已拒绝）</font>"));
    settle();
    change.push_back(ms(t));
    QCoreApplication::processEvents();
  }
  std::sort(each.begin(), each.end());
  std::sort(change.begin(), change.end());
  std::printf("window with %d invitations, next message: median %.3f ms, p95 %.3f ms; an invitation's state "
              "changed in place: median %.3f ms, p95 %.3f ms\n",
              invitations, each[each.size() / 2], each[each.size() * 95 / 100], change[change.size() / 2],
              change[change.size() * 95 / 100]);
  return 0;
}

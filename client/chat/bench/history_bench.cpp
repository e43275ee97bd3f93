// The conversation pane and the history at scale.
// Pane: appends 10 000 messages to a conversation document laid out at a fixed width, then
// measures further appends (each one laid out before the clock stops).
// History: builds a conversation file of N entries (100 000 by default) through the
// writer, then measures appending to it (the first append of a process, which checks the whole
// file once, and the following ones), reading it back for the viewer, and a search. Prints what it
// measured and the machine it ran on.
//   mirelo-chat-bench [entries] [appends]
#include <QAbstractTextDocumentLayout>
#include <QGuiApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QThread>
#include <algorithm>
#include <cstdio>
#include <vector>

#include "client/chat/chat_document.h"
#include "client/chat/history.h"
#include "protocol/datetime.h"
#include "protocol/des_str.h"
#include "protocol/text.h"

using namespace mirelo;
using namespace mirelo::client;

namespace {

TChatMessage message(int i) {
  TChatMessage m;
  m.SenderID = i % 2 ? 1 : 2;
  m.ReceiverID = i % 2 ? 2 : 1;
  m.SendTime = 46000.0 + i / 86400.0;
  m.FontName = "宋体";
  m.FontSize = 9;
  const std::string text = "第 " + std::to_string(i) + " 条消息：明天上午九点开会 & 讨论 <方案>";
  m.Text = DesEncryptString(utf8ToGbk(text), ChatKey);
  m.TextLength = static_cast<std::int32_t>(m.Text.size());
  return m;
}

double ms(const QElapsedTimer& t) { return t.nsecsElapsed() / 1e6; }

}  // namespace

int main(int argc, char** argv) {
  if (qgetenv("QT_QPA_PLATFORM").isEmpty()) qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  const int entries = argc > 1 ? std::atoi(argv[1]) : 100000;
  const int appends = argc > 2 ? std::atoi(argv[2]) : 200;
  const int paneMessages = argc > 3 ? std::atoi(argv[3]) : 10000;
  QTemporaryDir tmp;
  ChatHistoryContext ctx;
  ctx.historyDir = tmp.path();
  ctx.ownId = 1;
  ctx.ownName = QStringLiteral("张三");
  ctx.nameOf = [](std::int32_t) { return QStringLiteral("李四"); };
  ctx.formats = DateTimeFormats{QStringLiteral("yyyy-M-d"), QStringLiteral("H:mm:ss")};

  std::printf("machine: %s, %s, %d threads\n", qPrintable(QSysInfo::prettyProductName()),
              qPrintable(QSysInfo::currentCpuArchitecture()), QThread::idealThreadCount());
  QElapsedTimer t;
  {
    ChatDocument pane;
    pane.document()->setTextWidth(560);
    const FaceSource faces{QStringLiteral("file:///nonexistent/")};
    auto html = [&](int i) {
      return chatMessageHtml(message(i), QStringLiteral("李四"), QStringLiteral("2026-12-13 9:05:07"), faces);
    };
    auto layoutHeight = [&] { return pane.document()->documentLayout()->documentSize().height(); };
    std::vector<double> early, late;
    t.start();
    for (int i = 0; i < paneMessages; ++i) {
      QElapsedTimer one;
      one.start();
      pane.appendHtml(html(i));
      layoutHeight();
      if (i >= 10 && i < 110) early.push_back(ms(one));
    }
    const double fill = ms(t);
    for (int i = 0; i < appends; ++i) {
      t.restart();
      pane.appendHtml(html(paneMessages + i));
      layoutHeight();
      late.push_back(ms(t));
    }
    std::sort(early.begin(), early.end());
    std::sort(late.begin(), late.end());
    std::printf("pane: %d messages appended and laid out in %.0f ms; one append near the start: median %.3f ms\n",
                paneMessages, fill, early[early.size() / 2]);
    std::printf("pane: one append after %d messages, %d appends: median %.3f ms, p95 %.3f ms, max %.3f ms\n",
                paneMessages, appends, late[late.size() / 2], late[late.size() * 95 / 100], late.back());
  }
  t.restart();
  for (int i = 0; i < entries; ++i)
    if (!WriteChatHistory(ctx, message(i)).ok) return std::fprintf(stderr, "append %d failed\n", i), 1;
  const QString path = chatHistoryPath(ctx.historyDir, 1, 2);
  std::printf("built %d entries through the writer: %.0f ms (%.1f us an append), file %.1f MB\n", entries, ms(t),
              ms(t) * 1000 / std::max(entries, 1), QFileInfo(path).size() / 1e6);

  // A new process: the first append checks the whole file once.
  forgetVerifiedHistoryFiles();
  t.restart();
  WriteChatHistory(ctx, message(entries));
  std::printf("first append of a process (parses the file once): %.2f ms\n", ms(t));

  std::vector<double> each;
  for (int i = 0; i < appends; ++i) {
    t.restart();
    WriteChatHistory(ctx, message(entries + 1 + i));
    each.push_back(ms(t));
  }
  std::sort(each.begin(), each.end());
  std::printf("append to a history of %d entries, %d appends: median %.3f ms, p95 %.3f ms, max %.3f ms\n",
              entries + 1, appends, each[each.size() / 2], each[each.size() * 95 / 100], each.back());

  t.restart();
  const HistoryFile h = readHistoryFile(path);
  std::printf("read for the viewer: %zu entries in %.0f ms%s\n", h.entries.size(), ms(t),
              h.error.isEmpty() ? "" : " (with an error!)");
  t.restart();
  const auto hits = searchHistory(h.entries, QStringLiteral("第 99999 条"));
  std::printf("search over them: %zu hits in %.1f ms\n", hits.size(), ms(t));
  return 0;
}

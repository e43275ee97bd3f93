// The history viewer at scale: builds a conversation file of N entries (100 000 by default)
// through the writer, then measures opening it in the viewer (reading the file, laying out the
// newest page, showing the window), stepping to a search hit on the oldest page, and building the
// whole history for printing. Prints what it measured and the machine it ran on.
//   mirelo-history-viewer-bench [entries]
#include <QAbstractTextDocumentLayout>
#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFileInfo>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QTextBrowser>
#include <QThread>
#include <cstdio>
#include <cstdlib>

#include "client/chat/history.h"
#include "client/chat/ui/history_form.h"
#include "client/chat/ui/viewers.h"
#include "protocol/des_str.h"
#include "protocol/text.h"

using namespace mirelo;
using namespace mirelo::client;

namespace {

// Even numbers go from 2 to 1 and odd ones from 1 to 2, so both directions of one conversation are
// written and all entries belong to the pair whose path main() asks for.
TChatMessage message(int i) {
  TChatMessage m;
  m.SenderID = i % 2 ? 1 : 2;
  m.ReceiverID = i % 2 ? 2 : 1;
  // One day is 1.0, so each message is one second after the one before: message 0 is at 46000.0
  // and message 86400 at 46001.0.
  m.SendTime = 46000.0 + i / 86400.0;
  m.FontName = "宋体";
  m.FontSize = 9;
  // Only message 7 holds the phrase that main() searches for later, which puts the single hit near
  // the start of the history. With 7 entries or fewer there is no hit.
  const std::string text = (i == 7 ? "很早的一条：季度总结 " : "第 ") + std::to_string(i) + " 条消息：明天上午九点开会 & 讨论 <方案>";
  m.Text = DesEncryptString(utf8ToGbk(text), ChatKey);
  // Counts the encrypted text, not the readable one, so it has to be set after the encryption.
  m.TextLength = static_cast<std::int32_t>(m.Text.size());
  return m;
}

double ms(const QElapsedTimer& t) { return t.nsecsElapsed() / 1e6; }

}  // namespace

int main(int argc, char** argv) {
  // Has to come before the QApplication, which picks its platform plugin when constructed. A value
  // set by the caller is kept.
  if (qgetenv("QT_QPA_PLATFORM").isEmpty()) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  const int entries = argc > 1 ? std::atoi(argv[1]) : 100000;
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
  t.start();
  for (int i = 0; i < entries; ++i)
    if (!WriteChatHistory(ctx, message(i)).ok) return std::fprintf(stderr, "append %d failed\n", i), 1;
  const QString path = chatHistoryPath(ctx.historyDir, 1, 2);
  std::printf("built %d entries through the writer in %.0f ms, file %.1f MB\n", entries, ms(t),
              QFileInfo(path).size() / 1e6);

  // Reading without a window gives a baseline to hold against the viewer's times below.
  for (int round = 0; round < 3; ++round) {
    t.restart();
    const HistoryFile h = readHistoryFile(path);
    std::printf("reading the file alone (%zu entries): %.0f ms\n", h.entries.size(), ms(t));
  }
  for (int round = 0; round < 3; ++round) {
    t.restart();
    OpenHistoryViewer(nullptr, ctx.historyDir, 1, 2, QStringLiteral("李四"));
    THistoryForm* v = openHistoryViewer();
    if (!v) return std::fprintf(stderr, "the viewer did not open\n"), 1;
    // Lets the window handle its pending events before the first time is taken; the wait for the
    // whole file counts only towards the second.
    QCoreApplication::processEvents();
    const double shown = ms(t);
    // The check comes first because a signal already emitted during processEvents() would not come
    // again, and the loop would never quit.
    if (!v->isLoaded()) {
      QEventLoop wait;
      QObject::connect(v, &THistoryForm::loaded, &wait, &QEventLoop::quit);
      wait.exec();
    }
    // Qt lays out long documents lazily; asking for the size forces the layout to finish while the
    // clock runs. The result itself is not needed.
    v->browser()->document()->documentLayout()->documentSize();
    std::printf("open in the viewer: window up with the newest entries in %.0f ms; all %zu read and the newest page of %d laid out at %.0f ms%s\n",
                shown, v->file().entries.size(), THistoryForm::kPageSize, ms(t), round == 0 ? " (first)" : "");
  }
  THistoryForm* v = openHistoryViewer();
  t.restart();
  v->showPage(0);
  v->browser()->document()->documentLayout()->documentSize();
  std::printf("one page of %d entries shown and laid out: %.0f ms\n", THistoryForm::kPageSize, ms(t));
  t.restart();
  v->find(QStringLiteral("季度总结"));
  v->findNext();
  v->browser()->document()->documentLayout()->documentSize();
  // Pages count from 0 in the viewer and from 1 in the output, hence the + 1.
  std::printf("find over all entries and step to the hit on page 1 of %d: %.0f ms (hits %d, page %d)\n", v->pageCount(),
              ms(t), v->hitCount(), v->page() + 1);
  t.restart();
  auto whole = v->wholeDocument();
  std::printf("whole history as one document for printing: %.0f ms (%d blocks)\n", ms(t), whole->blockCount());
  // A widget has to be gone before the QApplication, which is destroyed when main() returns.
  delete v;
  return 0;
}

// The history viewer and the three pickers, offscreen: real history files written by the history
// writer, real widgets, and a small fake conversation window behind ChatPickerHost. Message boxes
// and dialogs are answered by a timer that finds the modal widget. Also writes the pictures of
// the viewer and the pickers (into the build tree, or MIRELO_SCREENSHOT_DIR).
#include <gtest/gtest.h>

#include <QApplication>
#include <QColorDialog>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QPrinter>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTextEdit>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <deque>
#include <functional>

#include "client/chat/history.h"
#include "client/chat/input_faces.h"
#include "client/chat/ui/history_form.h"
#include "client/chat/ui/pickers.h"
#include "protocol/des_str.h"
#include "protocol/text.h"

using namespace mirelo;
using namespace mirelo::client;

namespace {

// Answers the modal windows that come up, in order; records the text of each message box.
class Modals {
 public:
  using Step = std::function<void(QWidget*)>;
  // A modal dialog runs its own event loop, in which this timer still fires, so the dialog can be
  // answered while the call that opened it is blocked. Every 5 ms it looks at the active modal
  // widget and gives it the next step.
  Modals() {
    timer_.setInterval(5);
    QObject::connect(&timer_, &QTimer::timeout, [this] {
      QWidget* w = QApplication::activeModalWidget();
      // One step per window: a dialog that is still closing at the next tick must not use up the
      // step meant for its successor. A window that appears when no step is left is neither
      // recorded nor answered.
      if (!w || steps_.empty() || w == last_) return;
      last_ = w;
      if (auto* box = qobject_cast<QMessageBox*>(w)) texts.push_back(box->windowTitle() + "|" + box->text());
      // The step leaves the queue before it runs, because it may open another dialog whose events
      // bring the timer back here for the following step.
      Step s = std::move(steps_.front());
      steps_.pop_front();
      s(w);
    });
    timer_.start();
  }
  // Queue the steps before the call that opens the dialog, since that call does not return until
  // the dialog has been answered.
  Modals& then(Step s) {
    steps_.push_back(std::move(s));
    return *this;
  }
  // Precondition: the window this step meets is a QMessageBox that has the button b, as neither
  // pointer is checked.
  Modals& press(QMessageBox::StandardButton b) {
    return then([b](QWidget* w) { qobject_cast<QMessageBox*>(w)->button(b)->click(); });
  }
  // True as soon as the last step has been taken from the queue, which is just before that step
  // runs.
  bool done() const { return steps_.empty(); }
  QStringList texts;

 private:
  QTimer timer_;
  std::deque<Step> steps_;
  // A QPointer becomes null when its dialog is destroyed, so a later dialog that happens to get
  // the same address still counts as new.
  QPointer<QWidget> last_;
};

// A pointer move without buttons, straight to the widget.
void hover(QWidget* w, QPoint at) {
  // sendEvent delivers before it returns, so a test can check the highlight on its next line, and
  // the real pointer plays no part.
  QMouseEvent e(QEvent::MouseMove, QPointF(at), QPointF(w->mapToGlobal(at)), Qt::NoButton, Qt::NoButton, Qt::NoModifier);
  QApplication::sendEvent(w, &e);
}

// processEvents alone does not carry out deleteLater calls made at this loop level, so those
// events are sent explicitly. Several rounds are made because handling one event can post another.
void settle() {
  for (int i = 0; i < 5; ++i) {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
  }
}

// The default day is 2026-12-13 at 09:36, as 0.4 of a day is 9.6 hours. TextLength is the size of
// the encrypted text, so it is set after Text.
TChatMessage message(std::int32_t from, std::int32_t to, const std::string& text, double day = 46369.4) {
  TChatMessage m;
  m.SenderID = from;
  m.ReceiverID = to;
  m.SendTime = day;
  m.FontName = "宋体";
  m.FontSize = 10;
  m.FontColor = 0x0000C0;  // red
  m.Text = DesEncryptString(utf8ToGbk(text), ChatKey);
  m.TextLength = static_cast<std::int32_t>(m.Text.size());
  return m;
}

class HistoryViewer : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp.isValid());
    dir = tmp.path() + "/History/";
    QDir().mkpath(dir);
    ctx.historyDir = dir;
    ctx.ownId = 1;
    ctx.ownName = QStringLiteral("张三");
    // Only partner 2 has a name. The ampersand and the spaces in it would show up any mistake in
    // escaping between file, page and message box.
    ctx.nameOf = [](std::int32_t id) { return id == 2 ? QStringLiteral("李四 & 王五") : QString(); };
    // Fixed formats keep the dates in the files independent of the locale of the machine.
    ctx.formats = DateTimeFormats{QStringLiteral("yyyy-M-d"), QStringLiteral("H:mm:ss")};
  }
  void TearDown() override {
    // There is one viewer per process, so one left open would reach into the next test. It is
    // deleted here while the temporary folder still exists.
    if (THistoryForm* f = openHistoryViewer()) delete f;
    forgetVerifiedHistoryFiles();
  }
  void write(const TChatMessage& m) { ASSERT_TRUE(WriteChatHistory(ctx, m).ok); }
  QString path() const { return chatHistoryPath(dir, 1, 2); }
  // Returns null when no viewer came up, which the test without a file relies on. Otherwise the
  // viewer has loaded its file completely when this returns.
  THistoryForm* open(const QString& name = QStringLiteral("李四 & 王五")) {
    OpenHistoryViewer(nullptr, dir, 1, 2, name);
    settle();
    THistoryForm* v = openHistoryViewer();
    if (v) {
      EXPECT_TRUE(v->isVisible());  // at once, before the file is read
      // Loading goes on while events run, so qWait is needed rather than a plain sleep. The limit
      // is 1000 waits of 5 ms, about five seconds.
      for (int i = 0; i < 1000 && !v->isLoaded(); ++i) QTest::qWait(5);
      EXPECT_TRUE(v->isLoaded());
    }
    return v;
  }
  QTemporaryDir tmp;
  QString dir;
  ChatHistoryContext ctx;
};

TEST_F(HistoryViewer, ShowsNamesAndTextAsWrittenAndFindsAHit) {
  write(message(1, 2, "明天 9 点 & <讨论> 方案"));
  write(message(2, 1, "好的\r\n我准备材料"));
  THistoryForm* v = open();
  ASSERT_NE(v, nullptr);
  EXPECT_TRUE(v->isVisible());
  EXPECT_EQ(v->windowTitle(), QStringLiteral("李四 & 王五 的历史记录"));
  EXPECT_TRUE(v->windowFlags() & Qt::WindowStaysOnTopHint);
  const QString shown = v->browser()->toPlainText();
  EXPECT_TRUE(shown.contains(QStringLiteral("张三 → 李四 & 王五  2026-12-13"))) << shown.toStdString();
  EXPECT_TRUE(shown.contains(QStringLiteral("明天 9 点 & <讨论> 方案")));
  // The message was written with CR LF; the viewer has to show it as a single line break.
  EXPECT_TRUE(shown.contains(QStringLiteral("好的\n我准备材料")));
  // The sender's colour reaches the text.
  QTextCursor c = v->browser()->document()->find(QStringLiteral("方案"));
  ASSERT_FALSE(c.isNull());
  // message() sets 0x0000C0, and a TColor keeps red in its low byte, so the expected RGB is (0xC0,
  // 0, 0).
  EXPECT_EQ(c.charFormat().foreground().color(), QColor(0xC0, 0, 0));

  v->find(QStringLiteral("准备"));
  EXPECT_EQ(v->hitCount(), 1);
  EXPECT_EQ(v->browser()->textCursor().selectedText(), QStringLiteral("准备"));
  ASSERT_EQ(v->browser()->extraSelections().size(), 1);
  v->find(QStringLiteral("没有的词"));
  EXPECT_EQ(v->hitCount(), 0);
  EXPECT_TRUE(v->browser()->extraSelections().isEmpty());
}

TEST_F(HistoryViewer, LongHistoryOpensOnTheNewestPageAndSearchStepsAcrossPages) {
  // Two full pages and 20 entries more make three pages, numbered from 0, so the newest is page 2.
  const int n = THistoryForm::kPageSize * 2 + 20;
  // Entries 5 and n - 3 carry the search word, one on the oldest page and one on the newest; the
  // others begin with a different word.
  for (int i = 0; i < n; ++i)
    write(message(i % 2 ? 1 : 2, i % 2 ? 2 : 1, (i == 5 || i == n - 3 ? "密码 " : "第 ") + std::to_string(i) + " 条"));
  THistoryForm* v = open();
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->file().entries.size(), size_t(n));
  EXPECT_EQ(v->pageCount(), 3);
  EXPECT_EQ(v->page(), 2);
  EXPECT_TRUE(v->browser()->toPlainText().contains(QStringLiteral("第 %1 条").arg(n - 1)));
  // The space before the number matters: without it, longer numbers ending in 6 would match as
  // well.
  EXPECT_FALSE(v->browser()->toPlainText().contains(QStringLiteral("第 6 条")));

  v->find(QStringLiteral("密码"));  // from the page shown: the hit on it first
  ASSERT_EQ(v->hitCount(), 2);
  // Hits are numbered from the oldest, so entry 5 is hit 0 and entry n - 3 is hit 1.
  EXPECT_EQ(v->currentHit(), 1);
  EXPECT_EQ(v->page(), 2);
  v->findNext();  // wraps to the oldest, two pages back
  EXPECT_EQ(v->currentHit(), 0);
  EXPECT_EQ(v->page(), 0);
  QTextCursor sel = v->browser()->textCursor();
  EXPECT_EQ(sel.selectedText(), QStringLiteral("密码"));
  EXPECT_TRUE(sel.block().text().startsWith(QStringLiteral("密码 5 条")));
  // Wraps the other way, from hit 0 to the last one.
  v->findPrevious();
  EXPECT_EQ(v->page(), 2);
  EXPECT_TRUE(v->browser()->textCursor().block().text().startsWith(QStringLiteral("密码 %1 条").arg(n - 3)));
}

TEST_F(HistoryViewer, ABigFileShowsItsNewestEntriesBeforeItIsRead) {
  const int n = 2000;  // over half a megabyte
  for (int i = 0; i < n; ++i) write(message(1, 2, "较长的一条记录，用来把文件写大一些：第 " + std::to_string(i) + " 条"));
  ASSERT_GT(QFileInfo(path()).size(), 512 * 1024);
  // The form is made directly because open() would wait for the whole file, and this test looks at
  // the state before that.
  auto* v = new THistoryForm(nullptr, dir, 1, 2, QStringLiteral("李四"));
  ASSERT_TRUE(v->startLoading());
  // No events have run since startLoading, so the full read cannot have been reported yet and only
  // the tail of the file is there.
  EXPECT_FALSE(v->isLoaded());
  ASSERT_EQ(v->file().entries.size(), size_t(THistoryForm::kPageSize));
  // The tail holds exactly one page, entries n - kPageSize to n - 1, with the oldest of them in
  // front.
  EXPECT_EQ(v->file().entries.front().text, QStringLiteral("较长的一条记录，用来把文件写大一些：第 %1 条").arg(n - THistoryForm::kPageSize));
  EXPECT_TRUE(v->browser()->toPlainText().contains(QStringLiteral("第 %1 条").arg(n - 1)));
  for (int i = 0; i < 1000 && !v->isLoaded(); ++i) QTest::qWait(5);
  ASSERT_TRUE(v->isLoaded());
  EXPECT_EQ(v->file().entries.size(), size_t(n));
  EXPECT_EQ(v->page(), v->pageCount() - 1);
  EXPECT_TRUE(v->browser()->toPlainText().contains(QStringLiteral("第 %1 条").arg(n - 1)));
  delete v;
}

TEST_F(HistoryViewer, NoFileSaysSoAndOpensNothing) {
  Modals m;
  // The answer has to be queued first: the message box comes up inside open().
  m.press(QMessageBox::Ok);
  EXPECT_EQ(open(QStringLiteral("李四")), nullptr);
  EXPECT_TRUE(m.done());
  EXPECT_EQ(m.texts, QStringList{QStringLiteral("提示|没有找到任何与 李四 有关的对话历史记录！")});
  EXPECT_TRUE(QDir(dir + "1").exists());  // the user's folder is made on the way
}

TEST_F(HistoryViewer, OpeningAnotherClosesTheOpenOne) {
  write(message(1, 2, "你好"));
  // QPointers, because the test checks that the objects are really destroyed and not just hidden.
  QPointer<THistoryForm> first = open();
  ASSERT_TRUE(first);
  QPointer<THistoryForm> second = open();
  EXPECT_FALSE(first);
  ASSERT_TRUE(second);
  second->close();
  // close() alone leaves the object alive until its deferred deletion is delivered.
  settle();
  EXPECT_FALSE(second);
  EXPECT_EQ(openHistoryViewer(), nullptr);
}

TEST_F(HistoryViewer, ClearAsksThenDeletesAndShowsItselfEmpty) {
  write(message(1, 2, "要删除的记录"));
  THistoryForm* v = open();
  ASSERT_NE(v, nullptr);
  {
    Modals m;
    m.press(QMessageBox::Cancel);
    v->clearHistory();
    EXPECT_TRUE(m.done());
    EXPECT_EQ(m.texts, QStringList{QStringLiteral("确认删除|确定要删除与 李四 & 王五 的对话历史记录吗？")});
    EXPECT_TRUE(QFileInfo::exists(path()));
    EXPECT_TRUE(v->isVisible());
    EXPECT_TRUE(v->browser()->toPlainText().contains(QStringLiteral("要删除的记录")));
  }
  Modals m;
  // The first OK answers the question, the second closes the notice that follows. This fresh
  // Modals starts with an empty texts, so the notice is texts[1].
  m.press(QMessageBox::Ok).press(QMessageBox::Ok);
  v->clearHistory();
  EXPECT_TRUE(m.done());
  ASSERT_EQ(m.texts.size(), 2);
  EXPECT_EQ(m.texts[1], QStringLiteral("提示|历史记录已被删除！"));
  EXPECT_FALSE(QFileInfo::exists(path()));
  EXPECT_TRUE(v->isVisible());
  EXPECT_TRUE(v->browser()->toPlainText().isEmpty());
  // The writer begins a new file afterwards.
  write(message(2, 1, "新的开始"));
  // One entry and not two: nothing of the deleted history may come back with the new file.
  EXPECT_EQ(readHistoryFile(path()).entries.size(), 1u);
}

TEST_F(HistoryViewer, ClearThatCannotDeleteSaysSo) {
  // A folder where the file should be: there, but not removable as a file.
  ASSERT_TRUE(QDir().mkpath(path() + "/x"));
  THistoryForm* v = open();
  ASSERT_NE(v, nullptr);
  Modals m;
  // The first OK confirms the deletion, the second closes the error message.
  m.press(QMessageBox::Ok).press(QMessageBox::Ok);
  v->clearHistory();
  EXPECT_TRUE(m.done());
  ASSERT_EQ(m.texts.size(), 2);
  EXPECT_EQ(m.texts[1], QStringLiteral("错误|未能删除历史记录！"));
  EXPECT_TRUE(v->isVisible());
}

TEST_F(HistoryViewer, DamagedFileShowsWhatCouldBeRead) {
  write(message(1, 2, "第一条"));
  write(message(2, 1, "第二条"));
  QFile f(path());
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  QByteArray bytes = f.readAll();
  f.close();
  // A third entry cut off in the middle, and the closing tag gone (a crash while writing).
  const qsizetype end = bytes.lastIndexOf("</Log>");
  // lastIndexOf gives -1 when the tag is not found, and left(-1) would then keep the whole file.
  ASSERT_GT(end, 0);
  bytes = bytes.left(end) + "<Message Date=\"2026-12-13\" Time=\"9:00:00\" DateTime=\"2026-12-13T9:00:003Z\" Sess";
  ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
  f.write(bytes);
  f.close();
  THistoryForm* v = open();
  ASSERT_NE(v, nullptr);
  const QString shown = v->browser()->toPlainText();
  EXPECT_TRUE(shown.contains(QStringLiteral("第一条")));
  EXPECT_TRUE(shown.contains(QStringLiteral("第二条")));
  EXPECT_TRUE(shown.contains(QStringLiteral("（此后的记录已损坏，无法显示）")));
}

TEST_F(HistoryViewer, PrintsTheWholeHistory) {
  const int n = 2100;  // printed in two parts
  for (int i = 0; i < n; ++i) write(message(1, 2, "打印第 " + std::to_string(i) + " 条"));
  THistoryForm* v = open();
  ASSERT_NE(v, nullptr);
  // With more than one page, the browser shows just part of the history, so finding entry 0 in
  // wholeDocument() proves that it is not built from the page on screen.
  EXPECT_GT(v->pageCount(), 1);
  auto whole = v->wholeDocument();
  EXPECT_TRUE(whole->toPlainText().contains(QStringLiteral("打印第 0 条")));
  EXPECT_TRUE(whole->toPlainText().contains(QStringLiteral("打印第 %1 条").arg(n - 1)));
  QPrinter printer(QPrinter::HighResolution);
  printer.setOutputFormat(QPrinter::PdfFormat);
  const QString pdf = tmp.path() + "/history.pdf";
  printer.setOutputFileName(pdf);
  v->printTo(&printer);
  QFile out(pdf);
  ASSERT_TRUE(out.open(QIODevice::ReadOnly));
  const QByteArray pdf_ = out.readAll();
  EXPECT_TRUE(pdf_.startsWith("%PDF-"));
  // Counts the page objects in the PDF. The character after /Page is part of each pattern because
  // the page tree nodes are marked /Type /Pages and would be counted too.
  EXPECT_GT(pdf_.count("/Type /Page\n") + pdf_.count("/Type /Page\r") + pdf_.count("/Type /Page "), 20);
  // For looking at the result by hand; QFile::copy does not overwrite, so an existing target stays
  // as it is.
  if (!qEnvironmentVariableIsEmpty("MIRELO_KEEP_PDF")) QFile::copy(pdf, qEnvironmentVariable("MIRELO_KEEP_PDF"));
}

// ---------------------------------------------------------------------------------------------

// The conversation window as the pickers see it: an input box and a tool button.
class FakeWindow : public QWidget, public ChatPickerHost {
 public:
  explicit FakeWindow(const QString& appDir) : app_(appDir) {
    auto* lay = new QVBoxLayout(this);
    box = new QTextEdit(this);
    button = new QToolButton(this);
    lay->addWidget(box);
    lay->addWidget(button);
    resize(420, 320);
    // The face picker is 212 high and opens above the button, so the window needs that much screen
    // above it.
    move(300, 400);
  }
  QWidget* pickerWindow() override { return this; }
  QTextEdit* inputBox() override { return box; }
  void SetBackgroundImage(const QString& p) override { backgrounds.push_back(p); }
  std::int32_t themeColour() const override { return theme; }
  // Also updates theme, so a picker opened afterwards starts from the colour applied last, as
  // themeColour() reports it.
  void ApplyColorScheme(std::int32_t c) override {
    theme = c;
    applied.push_back(c);
  }
  void storeCustomColour(const QString& v) override { stored.push_back(v); }
  QString appDir() const override { return app_; }

  QTextEdit* box;
  QToolButton* button;
  std::int32_t theme = kDefaultThemeColour;
  // The lists keep each call in order, so tests can check both the latest value and that no call
  // was made.
  QStringList backgrounds, stored;
  std::vector<std::int32_t> applied;

 private:
  QString app_;
};

class Pickers : public ::testing::Test {
 protected:
  void SetUp() override {
    // The path ends in a slash, as appDir() promises, because the pickers append their relative
    // paths to it.
    app = tmp.path() + "/";
    QDir().mkpath(app + "Pic");
    ASSERT_TRUE(QFile::copy(MIRELO_ASSETS "/pic/Faces.bmp", app + "Pic/Faces.bmp"));
    win = std::make_unique<FakeWindow>(app);
    win->show();
    settle();
  }
  void TearDown() override {
    // The open functions return null for a picker that is not open, and deleting null does
    // nothing. The pickers go before win, which is their host.
    for (QWidget* w : {static_cast<QWidget*>(openFacePicker()), static_cast<QWidget*>(openBackgroundPicker()),
                       static_cast<QWidget*>(openColourPicker())})
      delete w;
    win.reset();
    settle();
  }
  // Moves the pointer first, as a real click would, and settles afterwards so that a picker closed
  // by the click is already gone when the test looks.
  static void click(QWidget* w, QPoint at) {
    hover(w, at);
    QTest::mouseClick(w, Qt::LeftButton, {}, at);
    settle();
  }
  QTemporaryDir tmp;
  QString app;
  std::unique_ptr<FakeWindow> win;
};

TEST_F(Pickers, FaceGridCells) {
  // Cells are 30 by 30, ten in a row and seven rows, with faces numbered from 1: (35, 45) is
  // column 1, row 1, so 10 + 1 + 1 = 12. Points outside give 0. The case at x = -1 matters because
  // -1 / 30 truncates to 0 and would otherwise pass for the first column.
  const struct {
    QPoint at;
    int face;
  } cases[] = {{{0, 0}, 1},   {{29, 29}, 1},   {{30, 0}, 2},  {{299, 0}, 10}, {{35, 45}, 12}, {{0, 180}, 61},
               {{299, 209}, 70}, {{0, 210}, 0}, {{300, 10}, 0}, {{-1, 5}, 0}};
  for (const auto& c : cases) EXPECT_EQ(TSelFaceForm::cellAt(c.at), c.face) << c.at.x() << "," << c.at.y();
}

TEST_F(Pickers, FacePickerHighlightsHintsAndInsertsTheFace) {
  win->box->setPlainText(QStringLiteral("好的"));
  // setPlainText leaves the caret at the start, and the face goes in at the caret.
  win->box->moveCursor(QTextCursor::End);
  OpenFacePicker(*win, win->button);
  settle();
  TSelFaceForm* p = openFacePicker();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->size(), QSize(302, 212));
  const QPoint b = win->button->mapToGlobal(QPoint(0, 0));
  // The picker's lower edge overlaps the top of the button by 3 pixels.
  EXPECT_EQ(p->pos(), QPoint(b.x() + 4, b.y() - 212 + 3));
  EXPECT_EQ(p->highlighted(), 0);

  hover(p, QPoint(35, 45));
  EXPECT_EQ(p->highlighted(), 12);
  ASSERT_NE(p->hint(), nullptr);
  EXPECT_TRUE(p->hint()->isVisible());
  EXPECT_EQ(p->hint()->text(), QStringLiteral("失望的脸 :|"));
  // Face 12 has its cell at (30, 30); adding the cell size puts the hint at the cell's lower right
  // corner.
  EXPECT_EQ(p->hint()->pos(), p->pos() + QPoint(30 + 30, 30 + 30));
  // The frame is drawn around the cell: its corner pixel is no longer the grid's.
  const QImage shot = p->grab().toImage();
  EXPECT_NE(shot.pixel(33, 33), QImage(app + "Pic/Faces.bmp").pixel(33, 33));

  // A second open, even for another window, leaves the open one alone.
  FakeWindow other(app);
  OpenFacePicker(other, other.button);
  EXPECT_EQ(openFacePicker(), p);

  // The hint is tracked separately, to see that it disappears along with the picker.
  QPointer<QLabel> hint = p->hint();
  click(p, QPoint(35, 45));
  EXPECT_EQ(openFacePicker(), nullptr);
  EXPECT_FALSE(hint);
  // The document holds a picture, and inputMessageText turns it back into the characters of the
  // face.
  EXPECT_EQ(inputMessageText(win->box->document()), QStringLiteral("好的:|"));
  // Two characters and the picture, which takes up one position in a QTextDocument, although its
  // text form has two characters.
  EXPECT_EQ(win->box->textCursor().position(), 3);
  EXPECT_FALSE(win->box->document()->resource(QTextDocument::ImageResource, QUrl(faceImageName(12))).isNull());
}

TEST_F(Pickers, ColourSwatchesAndTheDefault) {
  OpenColourPicker(*win, win->button);
  settle();
  TSelColorForm* p = openColourPicker();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->size(), QSize(191, 194));
  // Items 0 to 11 are the swatches, 12 opens the colour dialog and 13 goes back to the default.
  ASSERT_EQ(p->itemCount(), 14);
  // Every swatch shows its colour (the pixel at (1, 1) of the swatch is the one taken).
  const QImage shot = p->grab().toImage();
  for (int i = 0; i < 12; ++i)
    EXPECT_EQ(QColor(shot.pixel(p->itemRect(i).topLeft() + QPoint(1, 1))), colourFromTColor(TSelColorForm::kSwatches[i])) << i;

  const QRect middle = p->itemRect(4);  // second row, middle column
  EXPECT_EQ(middle, QRect(66, 45, 58, 37));
  hover(p, middle.center());
  EXPECT_EQ(p->highlighted(), 4);
  click(p, middle.center());
  EXPECT_EQ(openColourPicker(), nullptr);
  EXPECT_EQ(win->applied, std::vector<std::int32_t>{0xE9B1D4});
  // The colour is stored as the decimal form of the TColor: 0xE9B1D4 is 15315412.
  EXPECT_EQ(win->stored, QStringList{QStringLiteral("15315412")});

  OpenColourPicker(*win, win->button);
  settle();
  p = openColourPicker();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->itemRect(13), QRect(93, 168, 93, 20));
  click(p, p->itemRect(13).center());  // 取消自定义颜色
  EXPECT_EQ(openColourPicker(), nullptr);
  EXPECT_EQ(win->applied.back(), 0xDAAD52);
  EXPECT_EQ(win->stored.back(), QString());
  // Qt treats a null and an empty string as equal, so the comparison above cannot tell them apart
  // and this check is needed.
  EXPECT_EQ(win->stored.back().isNull(), true);
}

TEST_F(Pickers, MoreColoursHidesTheWindowAndCancelChangesNothing) {
  // Cancel comes first, so the accepted round starts from an unchanged theme colour.
  for (bool accept : {false, true}) {
    SCOPED_TRACE(accept);
    OpenColourPicker(*win, win->button);
    settle();
    TSelColorForm* p = openColourPicker();
    ASSERT_NE(p, nullptr);
    bool hiddenMeanwhile = false;
    Modals m;
    // Runs while the dialog is open, the one moment at which the window's being hidden can be
    // observed.
    m.then([&](QWidget* w) {
      auto* dlg = qobject_cast<QColorDialog*>(w);
      ASSERT_NE(dlg, nullptr);
      EXPECT_EQ(dlg->currentColor(), colourFromTColor(win->theme));
      hiddenMeanwhile = !win->isVisible();
      if (accept) {
        dlg->setCurrentColor(QColor(0x11, 0x22, 0x33));
        dlg->accept();
      } else {
        dlg->reject();
      }
    });
    // A copy taken before the dialog opens, for comparison after a cancel.
    const auto applied = win->applied;
    p->activate(12);  // 更多颜色...
    // Waits up to about a second, which also covers a dialog that opens only after activate has
    // returned.
    for (int i = 0; i < 100 && !m.done(); ++i) QTest::qWait(10);
    settle();
    EXPECT_TRUE(m.done());
    EXPECT_TRUE(hiddenMeanwhile);
    EXPECT_TRUE(win->isVisible());
    EXPECT_EQ(openColourPicker(), nullptr);
    if (accept) {
      // RGB (0x11, 0x22, 0x33) becomes 0x332211, since a TColor has blue in its high byte and red
      // in its low one.
      EXPECT_EQ(win->applied.back(), 0x332211);
      EXPECT_EQ(win->stored.back(), QString::number(0x332211));
    } else {
      EXPECT_EQ(win->applied, applied);
    }
  }
}

TEST_F(Pickers, BackgroundPresetsAndNone) {
  OpenBackgroundPicker(*win, win->button);
  settle();
  TSelBackForm* p = openBackgroundPicker();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->size(), QSize(254, 198));
  ASSERT_EQ(p->itemCount(), 8);
  EXPECT_EQ(p->itemRect(2), QRect(5, 60, 120, 53));  // tag 3
  // The thumbnails are there (not the window colour).
  const QImage shot = p->grab().toImage();
  EXPECT_NE(QColor(shot.pixel(p->itemRect(2).center())), p->palette().color(QPalette::Window));
  click(p, p->itemRect(2).center());
  EXPECT_EQ(openBackgroundPicker(), nullptr);
  // Index 2 is the third preset, hence 3.jpg. Only the path is handed over; SetUp makes no Back
  // folder.
  EXPECT_EQ(win->backgrounds, QStringList{app + "Back/3.jpg"});

  OpenBackgroundPicker(*win, win->button);
  settle();
  p = openBackgroundPicker();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->itemRect(6), QRect(6, 172, 119, 20));
  click(p, p->itemRect(6).center());  // 取消聊天场景
  EXPECT_EQ(win->backgrounds.back(), QString());
}

TEST_F(Pickers, APickerGoesWithAClickElsewhereAndWithItsWindow) {
  OpenColourPicker(*win, win->button);
  settle();
  ASSERT_NE(openColourPicker(), nullptr);
  // QTextEdit receives its mouse events through the viewport, so the click must go there.
  QTest::mouseClick(win->box->viewport(), Qt::LeftButton, {}, QPoint(20, 20));
  settle();
  EXPECT_EQ(openColourPicker(), nullptr);
  // Closing by a click elsewhere must not count as picking a colour.
  EXPECT_TRUE(win->applied.empty());

  OpenBackgroundPicker(*win, win->button);
  settle();
  QPointer<TSelBackForm> p = openBackgroundPicker();
  ASSERT_TRUE(p);
  // Destroys the window while its picker is open; the picker must not outlive its host. The reset
  // in TearDown then finds null and does nothing.
  win.reset();
  settle();
  EXPECT_FALSE(p);
}

// ---------------------------------------------------------------------------------------------

QString shotDir() {
  QString d = qEnvironmentVariable("MIRELO_SCREENSHOT_DIR");
  if (d.isEmpty()) d = QStringLiteral(MIRELO_SCREENSHOT_DIR);
  // Saving a picture does not create missing folders.
  QDir().mkpath(d);
  return d;
}

TEST_F(HistoryViewer, Screenshots) {
  const struct {
    int from;
    const char* text;
    double minute;
  } talk[] = {{2, "张经理，下午的评审会改到三点了，会议室在 5 楼。", 0},
              {1, "收到，我把测试报告和问题清单一起带过去。", 2},
              {2, "好的。客户那边也会来两位，记得准备投影。", 3},
              {1, "没问题 :) 需要我先把报告发给大家吗？", 5},
              {2, "先发给我看一下，\r\n确认后再发给客户。", 6},
              {1, "已发到你的邮箱，附件是 测试报告 v2.pdf & 问题清单.xlsx", 14},
              {2, "看过了，测试报告没问题，可以发。", 31}};
  for (const auto& t : talk) {
    // 46369.5 is noon, so the messages run from 12:00 to 12:31.
    TChatMessage m = message(t.from, t.from == 1 ? 2 : 1, t.text, 46369.5 + t.minute / 1440.0);
    // As a TColor this is red 0, green 0x40, blue 0x80, a dark blue; the user's own messages keep
    // the red from message().
    if (t.from == 2) m.FontColor = 0x804000;
    write(m);
  }
  THistoryForm* v = open();
  ASSERT_NE(v, nullptr);
  v->resize(560, 420);
  v->findEdit()->parentWidget()->show();
  // Three of the messages contain this word, so findNext has another hit to move to.
  v->find(QStringLiteral("测试报告"));
  v->findNext();
  settle();
  ASSERT_TRUE(v->grab().save(shotDir() + "/chat-history.png"));
}

TEST_F(Pickers, Screenshots) {
  OpenFacePicker(*win, win->button);
  settle();
  TSelFaceForm* f = openFacePicker();
  ASSERT_NE(f, nullptr);
  hover(f, QPoint(35, 45));
  // The picker with its hint beside the highlighted face, as one picture.
  QImage face(f->width() + 110, f->height() + 20, QImage::Format_RGB32);
  face.fill(QColor(0xF0, 0xF0, 0xF0));
  {
    // The inner block ends the painter before the image is saved.
    QPainter p(&face);
    p.drawPixmap(0, 0, f->grab());
    // Both positions are in the same coordinates, so their difference is the hint's place within
    // the picture, (60, 60) for face 12.
    p.drawPixmap(f->hint()->pos() - f->pos(), f->hint()->grab());
  }
  ASSERT_TRUE(face.save(shotDir() + "/picker-faces.png"));
  // Deleted by hand because no face was picked, which would have closed it.
  delete f;

  OpenBackgroundPicker(*win, win->button);
  settle();
  TSelBackForm* b = openBackgroundPicker();
  ASSERT_NE(b, nullptr);
  hover(b, b->itemRect(2).center());
  ASSERT_TRUE(b->grab().save(shotDir() + "/picker-background.png"));
  delete b;

  OpenColourPicker(*win, win->button);
  settle();
  TSelColorForm* c = openColourPicker();
  ASSERT_NE(c, nullptr);
  hover(c, c->itemRect(4).center());
  ASSERT_TRUE(c->grab().save(shotDir() + "/picker-colour.png"));
}

}  // namespace

int main(int argc, char** argv) {
  // Has to come before QApplication, which picks its platform when constructed. A platform set
  // from outside is kept.
  if (qgetenv("QT_QPA_PLATFORM").isEmpty()) qputenv("QT_QPA_PLATFORM", "offscreen");
  ::testing::InitGoogleTest(&argc, argv);
  // InitGoogleTest has already removed its own options from argv, so Qt sees only the rest. The
  // widgets in the tests need this object alive until RUN_ALL_TESTS returns.
  QApplication app(argc, argv);
  return RUN_ALL_TESTS();
}

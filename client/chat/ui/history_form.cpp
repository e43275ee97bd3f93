/*
 * Shows, searches, prints and deletes the stored conversation with one partner, in a single viewer
 * window at a time. OpenHistoryViewer() builds the form and startLoading() shows a preview from
 * the file's end while a worker thread reads the whole file; apply() then replaces the preview.
 * The entries live in file_, and showPage() writes one page of them into the browser and records
 * their positions in starts_. Searching works on entry indexes (hits_, hit_), which goToHit()
 * turns into a page and highlight() into marks through starts_, so these members must change
 * together.
 */
#include "client/chat/ui/history_form.h"

#include <QAbstractTextDocumentLayout>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPrintDialog>
#include <QPainter>
#include <QPrinter>
#include <QProgressDialog>
#include <QScrollBar>
#include <QShortcut>
#include <QTextBlock>
#include <QTextBrowser>
#include <QThread>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextFrame>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>
#include <memory>

namespace mirelo::client {
namespace {

// The form deletes itself when closed; the QPointer then turns null, so openHistoryViewer() never
// returns a dead window.
QPointer<THistoryForm> g_viewer;

const QColor kHeadColour(0x54, 0x54, 0x54), kToColour(0x8A, 0x8A, 0x8A), kBadColour(0xC0, 0x20, 0x20);

// The entry's Style attribute as a character format: font-family, color, font-size (pt),
// font-weight, font-style and text-decoration; anything else is ignored.
QTextCharFormat textFormat(const QString& style, const QFont& base) {
  QTextCharFormat f;
  f.setFont(base);
  // Declarations are applied in order, so a later one overrides an earlier one. A part without a
  // colon is skipped, and what is not set stays as in the base font.
  for (const QString& part : style.split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
    const qsizetype colon = part.indexOf(QLatin1Char(':'));
    if (colon < 0) continue;
    const QString key = part.left(colon).trimmed().toLower(), value = part.mid(colon + 1).trimmed();
    if (key == QLatin1String("font-family") && !value.isEmpty()) {
      f.setFontFamilies({value, base.family()});
    } else if (key == QLatin1String("color")) {
      const QColor c = QColor::fromString(value);
      if (c.isValid()) f.setForeground(c);
    } else if (key == QLatin1String("font-size")) {
      bool ok = false;
      const double pt = QString(value).remove(QLatin1String("pt")).trimmed().toDouble(&ok);
      // "12pt" gives 12; "100pt" or text that is no number leaves the base size in place.
      if (ok && pt >= 4 && pt <= 72) f.setFontPointSize(pt);
    } else if (key == QLatin1String("font-weight")) {
      f.setFontWeight(value == QLatin1String("bold") ? QFont::Bold : QFont::Normal);
    } else if (key == QLatin1String("font-style")) {
      f.setFontItalic(value == QLatin1String("italic"));
    } else if (key == QLatin1String("text-decoration")) {
      f.setFontUnderline(value.contains(QLatin1String("underline")));
      f.setFontStrikeOut(value.contains(QLatin1String("line-through")));
    }
  }
  return f;
}

QString displayText(QString s) {
  // insertText() would start a new block at '\n'. A line separator breaks the line inside the
  // block, so a message of several lines stays one body block and gets its margins once.
  s.replace(QLatin1String("\r\n"), QString(QChar::LineSeparator));
  s.replace(QLatin1Char('\n'), QChar::LineSeparator);
  s.remove(QLatin1Char('\r'));
  return s;
}

// Writes entries [from, to) at the end of `doc`; `starts` gets each entry's first position and
// then the end.
void writeEntries(QTextDocument* doc, const HistoryFile& file, int from, int to, std::vector<int>* starts) {
  const QFont base = doc->defaultFont();
  QTextCursor c(doc);
  c.movePosition(QTextCursor::End);
  c.beginEditBlock();  // laid out once, at the end
  QTextBlockFormat head;
  head.setBottomMargin(2);
  QTextBlockFormat body;
  body.setLeftMargin(9);
  body.setBottomMargin(6);
  QTextCharFormat name;
  name.setFont(base);
  name.setForeground(kHeadColour);
  QTextCharFormat to_ = name;
  to_.setForeground(kToColour);
  // An empty document already has one block. The first heading takes it over, since inserting
  // another would leave a blank line on top.
  bool first = doc->isEmpty();
  for (int i = from; i < to; ++i) {
    const HistoryEntry& e = file.entries[static_cast<size_t>(i)];
    if (first) {
      c.setBlockFormat(head);
      first = false;
    } else {
      c.insertBlock(head);
    }
    if (starts) starts->push_back(c.position());
    c.insertText(e.from, name);
    c.insertText(QStringLiteral(" → ") + e.to, to_);
    c.insertText(QStringLiteral("  ") + e.date + QLatin1Char(' ') + e.time, name);
    c.insertBlock(body);
    c.insertText(displayText(e.text), textFormat(e.style, base));
  }
  // One past the last body, where a following heading would begin, so entry i covers starts[i] up
  // to starts[i + 1] for the last entry too. With a 20-character heading at 0 and a 5-character
  // body at 21, the cursor ends at 26 and 27 is stored.
  if (starts) starts->push_back(c.position() + 1);
  // Only the part that reaches the last readable entry carries the damage notice. It is written
  // after the final start is stored, so it belongs to no entry; with no entries at all it takes
  // the empty first block.
  if (to == static_cast<int>(file.entries.size()) && !file.error.isEmpty()) {
    QTextCharFormat bad = name;
    bad.setForeground(kBadColour);
    if (doc->isEmpty()) c.setBlockFormat(head);
    else c.insertBlock(head);
    c.insertText(QStringLiteral("（此后的记录已损坏，无法显示）"), bad);
  }
  c.endEditBlock();
}

// The newest entries of a long file, read from its end while the whole file is read: the head's
// three lines, the last whole entry lines, and the closing tag. Empty for a short file (the whole
// read is quick) or a file not in the one-entry-a-line layout.
HistoryFile tailPreview(const QString& path, int want) {
  constexpr qint64 kTail = 256 * 1024;
  QFile f(path);
  // Files up to 512 KiB are left to the whole read, which also guarantees that the tail read below
  // does not overlap the 4096 bytes of the head.
  if (!f.open(QIODevice::ReadOnly) || f.size() <= 2 * kTail) return {};
  QByteArray head = f.read(4096);
  qsizetype p = 0;
  for (int i = 0; i < 3; ++i) {
    p = head.indexOf('\n', p);
    if (p < 0) return {};
    ++p;
  }
  head.truncate(p);
  if (!f.seek(f.size() - kTail)) return {};
  const QByteArray tail = f.read(kTail);
  std::vector<QByteArrayView> lines;
  // The tail usually begins in the middle of a line, so reading starts after its first line end.
  // Without any line end pos is 0 and the loop does not run. The views point into tail, which must
  // stay unchanged until the lines are copied.
  for (qsizetype pos = tail.indexOf('\n') + 1; pos > 0 && pos < tail.size();) {
    qsizetype end = tail.indexOf('\n', pos);
    if (end < 0) break;  // the last line is whole only with its line end
    QByteArrayView line(tail.constData() + pos, end - pos);
    if (line.endsWith('\r')) line.chop(1);
    if (line.startsWith("<Message ") && line.endsWith("</Message>")) lines.push_back(line);
    pos = end + 1;
  }
  if (lines.empty()) return {};
  QByteArray bytes = head;
  // Keeps the last `want` lines: of 250 lines with want 100, copying starts at index 150. The test
  // comes first because the unsigned subtraction would wrap around for fewer lines.
  for (size_t i = lines.size() > size_t(want) ? lines.size() - want : 0; i < lines.size(); ++i) {
    bytes += lines[i].toByteArray();
    bytes += "\r\n";
  }
  bytes += "</Log>\r\n";
  HistoryFile h = readHistoryBytes(bytes);
  // A preview that does not parse cleanly is dropped; the caller shows its waiting text instead
  // and the whole read decides what is damaged.
  if (!h.error.isEmpty()) return {};
  return h;
}

}  // namespace

THistoryForm* openHistoryViewer() { return g_viewer.data(); }

THistoryForm::THistoryForm(QWidget* parent, const QString& historyDir, std::int32_t ownId, std::int32_t partnerId,
                           const QString& partnerName)
    : QWidget(parent, Qt::Window | Qt::WindowStaysOnTopHint),
      path_(chatHistoryPath(historyDir, ownId, partnerId)),
      partnerName_(partnerName) {
  setAttribute(Qt::WA_DeleteOnClose);
  setWindowTitle(QStringLiteral("历史记录"));
  resize(560, 480);

  auto* bar = new QToolBar(this);
  bar->setToolButtonStyle(Qt::ToolButtonTextOnly);
  // browser_ is created further down; the handler reads the member when clicked, not now.
  bar->addAction(QStringLiteral("复制"), this, [this] { browser_->copy(); });
  bar->addAction(QStringLiteral("查找"), this, [this] { showFindBar(); });
  bar->addAction(QStringLiteral("打印"), this, [this] { print(); });
  bar->addAction(QStringLiteral("清除记录"), this, [this] { clearHistory(); });

  // Pages of a long history: older and newer.
  pager_ = new QWidget(bar);
  auto* pl = new QHBoxLayout(pager_);
  pl->setContentsMargins(12, 0, 4, 0);
  prevPage_ = new QToolButton(pager_);
  prevPage_->setText(QStringLiteral("上一页"));
  nextPage_ = new QToolButton(pager_);
  nextPage_->setText(QStringLiteral("下一页"));
  pageLabel_ = new QLabel(pager_);
  pl->addWidget(prevPage_);
  pl->addWidget(pageLabel_);
  pl->addWidget(nextPage_);
  // A widget in a toolbar is shown and hidden through its action, so updatePager() needs this
  // action rather than pager_ itself.
  pagerAction_ = bar->addWidget(pager_);
  connect(prevPage_, &QToolButton::clicked, this, [this] { showPage(page_ - 1); });
  connect(nextPage_, &QToolButton::clicked, this, [this] { showPage(page_ + 1); });

  findBar_ = new QWidget(this);
  auto* fl = new QHBoxLayout(findBar_);
  fl->setContentsMargins(6, 2, 6, 2);
  findEdit_ = new QLineEdit(findBar_);
  findEdit_->setPlaceholderText(QStringLiteral("查找内容"));
  auto* prev = new QToolButton(findBar_);
  prev->setText(QStringLiteral("上一个"));
  auto* next = new QToolButton(findBar_);
  next->setText(QStringLiteral("下一个"));
  auto* hide = new QToolButton(findBar_);
  hide->setText(QStringLiteral("关闭"));
  findCount_ = new QLabel(findBar_);
  fl->addWidget(new QLabel(QStringLiteral("查找:"), findBar_));
  fl->addWidget(findEdit_, 1);
  fl->addWidget(prev);
  fl->addWidget(next);
  fl->addWidget(findCount_);
  fl->addWidget(hide);
  findBar_->hide();
  // Return searches afresh when the text differs from query_, and otherwise steps to the next hit.
  // The two buttons follow the same rule, so after an edit even the previous button first runs
  // find().
  connect(findEdit_, &QLineEdit::returnPressed, this, [this] {
    if (findEdit_->text() != query_) find(findEdit_->text());
    else findNext();
  });
  connect(next, &QToolButton::clicked, this, [this] {
    if (findEdit_->text() != query_) find(findEdit_->text());
    else findNext();
  });
  connect(prev, &QToolButton::clicked, this, [this] {
    if (findEdit_->text() != query_) find(findEdit_->text());
    else findPrevious();
  });
  // Searching for an empty string empties the field and query_ together and removes the marks, so
  // nothing stays highlighted behind a closed bar.
  connect(hide, &QToolButton::clicked, this, [this] {
    findBar_->hide();
    find(QString());
  });
  new QShortcut(QKeySequence::Find, this, [this] { showFindBar(); });
  new QShortcut(QKeySequence::FindNext, this, [this] { findNext(); });
  new QShortcut(QKeySequence::FindPrevious, this, [this] { findPrevious(); });

  browser_ = new QTextBrowser(this);
  browser_->setObjectName(QStringLiteral("WebBrowser1"));
  // Clicking a link in a message must not make the browser load it in place of the history.
  browser_->setOpenLinks(false);
  browser_->setUndoRedoEnabled(false);
  QFont f = browser_->font();
  f.setPointSizeF(9);
  browser_->document()->setDefaultFont(f);
  browser_->document()->setDocumentMargin(6);

  auto* lay = new QVBoxLayout(this);
  lay->setContentsMargins(0, 0, 0, 0);
  lay->setSpacing(0);
  lay->addWidget(bar);
  lay->addWidget(findBar_);
  lay->addWidget(browser_, 1);
  updatePager();
}

// Reads the whole file on the calling thread, so the entries are there on return. False when there
// is no file, and the form is then unchanged.
bool THistoryForm::load() {
  if (!QFileInfo::exists(path_)) return false;
  setWindowTitle(partnerName_ + QStringLiteral(" 的历史记录"));
  apply(readHistoryFile(path_));
  return true;
}

// Returns before the whole file is read; loaded() is emitted from apply() later. Until then file_
// holds the preview or nothing, and a search covers only that. False when the file does not exist,
// in which case no thread is started.
bool THistoryForm::startLoading() {
  if (!QFileInfo::exists(path_)) return false;
  setWindowTitle(partnerName_ + QStringLiteral(" 的历史记录"));
  // The newest page at once from the file's end; the whole file follows.
  HistoryFile preview = tailPreview(path_, kPageSize);
  if (!preview.entries.empty()) {
    file_ = std::move(preview);
    // The preview has at most kPageSize entries, so page 0 is all of it and the pager stays
    // hidden.
    showPage(0);
    browser_->verticalScrollBar()->setValue(browser_->verticalScrollBar()->maximum());
  } else {
    browser_->setPlainText(QStringLiteral("正在读取历史记录……"));
  }
  // Shared by the worker and the handler below. The worker uses only this and its own copy of the
  // path, so it can finish after the form is gone.
  auto result = std::make_shared<HistoryFile>();
  QThread* worker = QThread::create([result, path = path_] { *result = readHistoryFile(path); });
  const int generation = generation_;
  // With the form as context the handler runs on the form's thread, and not at all once the form
  // is destroyed. clearHistory() raises generation_, so a read begun before the deletion cannot
  // bring the entries back.
  connect(worker, &QThread::finished, this, [this, result, generation] {
    if (generation == generation_) apply(std::move(*result));
  });
  // The thread object has no parent and frees itself, whether or not the form still exists.
  connect(worker, &QThread::finished, worker, &QObject::deleteLater);
  worker->start();
  return true;
}

void THistoryForm::apply(HistoryFile file) {
  file_ = std::move(file);
  loaded_ = true;
  const QString query = query_;
  showPage(pageCount() - 1);
  browser_->verticalScrollBar()->setValue(browser_->verticalScrollBar()->maximum());
  // The old hits are indexes into the replaced file_, so the search has to run again. It may then
  // move the view from the newest page to a hit.
  if (!query.isEmpty()) find(query);  // typed while the file was being read
  emit loaded();
}

// Rounds up, and gives an empty history one page so that the clamp in showPage() has a valid
// range. Were kPageSize 100, 201 entries would give (201 + 99) / 100 = 3 pages.
int THistoryForm::pageCount() const {
  const int n = static_cast<int>(file_.entries.size());
  return std::max(1, (n + kPageSize - 1) / kPageSize);
}

// Pages count from the oldest entry, so the last page is the newest and may be only partly filled.
// A page out of range is clamped, which lets the pager buttons pass page_ - 1 and page_ + 1
// unchecked.
void THistoryForm::showPage(int page) {
  page = std::clamp(page, 0, pageCount() - 1);
  page_ = page;
  starts_.clear();
  QTextDocument* doc = browser_->document();
  doc->clear();
  const int n = static_cast<int>(file_.entries.size());
  writeEntries(doc, file_, std::min(n, page * kPageSize), std::min(n, (page + 1) * kPageSize), &starts_);
  browser_->moveCursor(QTextCursor::Start);
  updatePager();
  // Has to follow writeEntries(), because it looks up the current hit in the new starts_. It may
  // move the cursor from the top of the page to that hit.
  highlight();
}

void THistoryForm::updatePager() {
  const int pages = pageCount();
  pagerAction_->setVisible(pages > 1);
  pageLabel_->setText(QStringLiteral("第 %1/%2 页").arg(page_ + 1).arg(pages));
  prevPage_->setEnabled(page_ > 0);
  nextPage_->setEnabled(page_ + 1 < pages);
}

void THistoryForm::showFindBar() {
  findBar_->show();
  findEdit_->setFocus();
  findEdit_->selectAll();
}

// Starts a new search and goes to a hit at once. With no hits the count is blank for an empty
// query and says so for any other.
void THistoryForm::find(const QString& query) {
  query_ = query;
  if (findEdit_->text() != query) findEdit_->setText(query);
  hits_ = searchHistory(file_.entries, query);
  hit_ = -1;
  if (hits_.empty()) {
    findCount_->setText(query.isEmpty() ? QString() : QStringLiteral("找不到"));
    highlight();
    return;
  }
  // Start from the first hit on the page shown (or after it), the newest page being where one
  // usually looks.
  const int firstOnPage = page_ * kPageSize;
  const auto it = std::lower_bound(hits_.begin(), hits_.end(), firstOnPage);
  // lower_bound needs hits_ in ascending order. For hits 3, 40, 130 and 150 and a page starting at
  // entry 100 it finds 130, index 2; for a page starting at 200 nothing follows, and the last hit,
  // index 3, is taken.
  goToHit(it == hits_.end() ? static_cast<int>(hits_.size()) - 1 : static_cast<int>(it - hits_.begin()));
}

void THistoryForm::findNext() {
  if (!hits_.empty()) goToHit((hit_ + 1) % hitCount());
}

// Adding the count before the remainder keeps the index from going negative: from hit 0 of 5, (0 -
// 1 + 5) % 5 = 4, the last one.
void THistoryForm::findPrevious() {
  if (!hits_.empty()) goToHit((hit_ - 1 + hitCount()) % hitCount());
}

void THistoryForm::goToHit(int i) {
  // Set before the page changes, because showPage() calls highlight(), which reads hit_. That is
  // also why highlight() is called here only when the page stays.
  hit_ = i;
  const int entry = hits_[static_cast<size_t>(i)];
  if (entry / kPageSize != page_) showPage(entry / kPageSize);
  else highlight();
  findCount_->setText(QStringLiteral("%1/%2").arg(i + 1).arg(hitCount()));
}

// Marks every occurrence of the query on the page. Hits count entries, not occurrences, so only
// the first match inside the current entry gets the stronger colour.
void THistoryForm::highlight() {
  QList<QTextEdit::ExtraSelection> marks;
  if (query_.isEmpty() || hits_.empty()) {
    browser_->setExtraSelections(marks);
    return;
  }
  QTextDocument* doc = browser_->document();
  const int current = hit_ >= 0 ? hits_[static_cast<size_t>(hit_)] - page_ * kPageSize : -1;
  // Stays -1 when the current hit lies on another page: an earlier one makes `current` negative, a
  // later one runs past starts_. curTo is then -1 as well, so no match passes as the current one.
  const int curFrom = current >= 0 && current + 1 < static_cast<int>(starts_.size()) ? starts_[current] : -1;
  const int curTo = curFrom >= 0 ? starts_[current + 1] : -1;
  QTextCursor currentMark;
  for (QTextCursor c = doc->find(query_); !c.isNull(); c = doc->find(query_, c)) {
    QTextEdit::ExtraSelection s;
    s.cursor = c;
    const bool isCurrent = currentMark.isNull() && c.selectionStart() >= curFrom && c.selectionEnd() <= curTo;
    s.format.setBackground(isCurrent ? QColor(0xFF, 0x96, 0x32) : QColor(0xFF, 0xEB, 0x3B));
    if (isCurrent) currentMark = c;
    marks.append(s);
  }
  browser_->setExtraSelections(marks);
  if (!currentMark.isNull()) {
    browser_->setTextCursor(currentMark);
    browser_->ensureCursorVisible();
  } else if (curFrom >= 0) {
    QTextCursor c(doc);
    c.setPosition(curFrom);
    browser_->setTextCursor(c);
    browser_->ensureCursorVisible();
  }
}

// The whole history in one document without pages, owned by the caller. It uses the browser's
// default font and the same margin as the window.
std::unique_ptr<QTextDocument> THistoryForm::wholeDocument() const {
  auto doc = std::make_unique<QTextDocument>();
  doc->setDefaultFont(browser_->document()->defaultFont());
  doc->setDocumentMargin(6);
  writeEntries(doc.get(), file_, 0, static_cast<int>(file_.entries.size()), nullptr);
  return doc;
}

void THistoryForm::printTo(QPrinter* printer) const {
  // A few thousand entries at a time, each part from a new page: a long history is laid out and
  // printed in steps that a progress window can follow (and stop).
  constexpr int kPart = 2000;
  const int n = static_cast<int>(file_.entries.size());
  QProgressDialog progress(QStringLiteral("正在打印历史记录……"), QStringLiteral("取消"), 0, std::max(n, 1));
  progress.setWindowTitle(QStringLiteral("打印"));
  progress.setWindowModality(Qt::ApplicationModal);
  progress.setMinimumDuration(500);
  QPainter painter;
  if (!painter.begin(printer)) return;
  const QRectF body(0, 0, printer->width(), printer->height());
  // 2 cm, as the document's own print has it: in 96-dpi units, which the layout scales to the printer.
  const qreal margin = 96 * 2 / 2.54;
  bool firstPage = true;
  // 4500 entries make parts starting at 0, 2000 and 4000. An empty history still gets one pass,
  // which prints a damage notice if there is one.
  for (int from = 0; from < std::max(n, 1); from += kPart) {
    QTextDocument doc;
    doc.setDefaultFont(browser_->document()->defaultFont());
    // Device, margin and page size are set before the text goes in, so the layout is measured for
    // the printer and already divided into pages.
    doc.documentLayout()->setPaintDevice(printer);
    QTextFrameFormat frame = doc.rootFrame()->frameFormat();
    frame.setMargin(margin);
    doc.rootFrame()->setFrameFormat(frame);
    doc.setPageSize(body.size());
    writeEntries(&doc, file_, from, std::min(n, from + kPart), nullptr);
    for (int page = 0; page < doc.pageCount(); ++page) {
      // Called before each page except the very first, also across parts, so the job has no blank
      // page at either end.
      if (!firstPage) printer->newPage();
      firstPage = false;
      painter.save();
      // The layout is one tall strip: page 2 begins at twice the page height, so the painter is
      // moved up by that much and clipped to this one page.
      painter.translate(0, -page * body.height());
      QAbstractTextDocumentLayout::PaintContext ctx;
      ctx.clip = QRectF(0, page * body.height(), body.width(), body.height());
      painter.setClipRect(ctx.clip);
      ctx.palette.setColor(QPalette::Text, Qt::black);
      doc.documentLayout()->draw(&painter, ctx);
      painter.restore();
    }
    // For a modal progress dialog setValue() also processes events, which is what lets a click on
    // cancel be seen below. Cancelling takes effect between parts; pages already drawn stay in the
    // job.
    progress.setValue(std::min(n, from + kPart));
    if (progress.wasCanceled()) break;
  }
  painter.end();
}

void THistoryForm::print() {
  QPrinter printer(QPrinter::HighResolution);
  printer.setDocName(windowTitle());
  QPrintDialog dlg(&printer, this);
  dlg.setWindowTitle(QStringLiteral("打印"));
  if (dlg.exec() == QDialog::Accepted) printTo(&printer);
}

void THistoryForm::clearHistory() {
  // The message boxes run their own event loops, in which the form can be deleted. Members may be
  // used after exec() only once `self` has been checked.
  QPointer<THistoryForm> self(this);
  // The form stays on top of other windows and the question has no parent, so the form could cover
  // it.
  hide();
  QMessageBox ask(QMessageBox::Question, QStringLiteral("确认删除"),
                  QStringLiteral("确定要删除与 ") + partnerName_ + QStringLiteral(" 的对话历史记录吗？"),
                  QMessageBox::Ok | QMessageBox::Cancel);
  const bool yes = ask.exec() == QMessageBox::Ok;
  if (!self) return;
  if (yes) {
    // A file that is already gone counts as deleted; only one that still exists after the attempt
    // is reported as an error.
    if (QFile::remove(path_) || !QFileInfo::exists(path_)) {
      // What was deleted is no longer shown (nor what is still being read).
      ++generation_;
      loaded_ = true;
      file_ = HistoryFile{};
      // The hits must go before showPage(), whose highlight() would otherwise use indexes into the
      // emptied list of entries.
      hits_.clear();
      hit_ = -1;
      showPage(0);
      QMessageBox::information(nullptr, QStringLiteral("提示"), QStringLiteral("历史记录已被删除！"));
    } else {
      QMessageBox::critical(nullptr, QStringLiteral("错误"), QStringLiteral("未能删除历史记录！"));
    }
  }
  if (self) show();
}

void CloseHistoryViewer() {
  if (!g_viewer) return;
  g_viewer->close();
  // close() only schedules the deletion, as the form is set to delete on close. Deleting here
  // frees it before returning; if it is already gone the pointer is null and nothing happens.
  delete g_viewer.data();
}

void OpenHistoryViewer(QWidget* parent, const QString& historyDir, std::int32_t ownId, std::int32_t partnerId,
                       const QString& partnerName) {
  if (g_viewer) {
    g_viewer->close();
    delete g_viewer.data();  // closed viewers free themselves; this one is gone before the next opens
  }
  // The user's folder: made here when missing (the history folder itself must exist).
  if (QDir(historyDir).exists()) QDir(historyDir).mkdir(QString::number(ownId));
  auto* form = new THistoryForm(parent, historyDir, ownId, partnerId, partnerName);
  // On failure the form has not been shown and g_viewer does not refer to it yet, so it can be
  // deleted directly. The previous viewer is closed by then in either case.
  if (!form->startLoading()) {
    delete form;
    QMessageBox::information(parent, QStringLiteral("提示"),
                             QStringLiteral("没有找到任何与 ") + partnerName + QStringLiteral(" 有关的对话历史记录！"));
    return;
  }
  g_viewer = form;
  form->show();
  form->raise();
  form->activateWindow();
}

}  // namespace mirelo::client

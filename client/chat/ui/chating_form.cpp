#include "client/chat/ui/chating_form.h"

#include <QAbstractTextDocumentLayout>
#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QDateTime>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QMimeData>
#include <QMouseEvent>
#include <QScreen>
#include <QScrollBar>
#include <QShortcut>
#include <QTextBrowser>
#include <QTextEdit>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>

#include "client/chat/faces.h"
#include "client/chat/history.h"
#include "client/chat/input_faces.h"
#include "client/chat/rendering.h"
#include "client/chat/ui/chat_windows.h"
#include "client/contacts/contact_tree.h"
#include "client/contacts/directory.h"
#include "client/contacts/presence_rules.h"
#include "client/core/colorize.h"
#include "client/core/settings_store.h"
#include "client/peer/peer_sessions.h"
#include "protocol/datetime.h"

namespace mirelo::client {

namespace {

const QString kNotAvailable = QStringLiteral("此功能尚未提供。");

QToolButton* imageButton(QWidget* parent, const QString& name, const QString& text, const QString& hint = {}) {
  auto* b = new QToolButton(parent);
  b->setObjectName(name);
  b->setText(text);
  b->setToolTip(hint.isEmpty() ? text : hint);
  b->setAutoRaise(true);
  b->setFocusPolicy(Qt::NoFocus);
  return b;
}

std::int32_t tcolorFromQColor(const QColor& c) {
  return static_cast<std::int32_t>(c.red() | (c.green() << 8) | (c.blue() << 16));
}
QColor qcolorFromTColor(std::int32_t t) {
  return QColor::fromRgb(rgbFromColorRef(static_cast<std::uint32_t>(t)));
}

bool offlineLike(const TEmployeeInfo& e) { return presenceInfo(e.StateText).offlineLike; }

}  // namespace

// ---------------------------------------------------------------------------------------------

ChatConversation::ChatConversation(TChatingForm& form) : form_(form) {}

bool ChatConversation::isShown() const { return form_.isVisible() && !form_.isMinimized(); }

void ChatConversation::showAndFocus() {
  if (form_.isMinimized()) form_.showNormal();
  form_.show();
  form_.raise();
  form_.activateWindow();
  form_.MsgInput->setFocus();
}

void ChatConversation::sendFile(const QString& path) { form_.sendFileCommand(path); }
void ChatConversation::startAudio() { form_.audioCommand(); }
void ChatConversation::startVideo() { form_.videoCommand(); }

// ---------------------------------------------------------------------------------------------

TChatingForm::TChatingForm(ChatWindows& owner, Conversation& chat, QWidget* parent)
    : QWidget(parent, Qt::Window),
      FRecipients(chat.recipients()),
      owner_(owner),
      conversation_(std::make_unique<ChatConversation>(*this)),
      chat_(&chat) {
  setObjectName(QStringLiteral("ChatingForm"));
  setWindowTitle(QStringLiteral("对话"));
  setAttribute(Qt::WA_DeleteOnClose);
  buildUi();
  registerFaceResources();
  theme_ = owner_.env().themeColour ? owner_.env().themeColour() : 0x00C0C0C0;
  if (owner_.env().store && !storeKey().isEmpty())
    background_ = owner_.env().store->read(storeKey(), QStringLiteral("BackGroundImage")).value_or(QString());
  ApplyThemeColour(theme_);
  TimerShowInputing.setInterval(static_cast<int>(kTypingIntervalMs));
  connect(&TimerShowInputing, &QTimer::timeout, this, &TChatingForm::TimerShowInputingTimer);
  restoreSettings();
}

TChatingForm::~TChatingForm() {
  owner_.windowClosed(this);
  // Task panels still here (shown or taken out of the list) go with the window's children, after
  // this body: they must not lay out a window that is half gone.
  destroying_ = true;
  // The pane shows a document this window owns as a member: the view goes first.
  hide();
  delete PnlLeftTop;
  PnlLeftTop = nullptr;
  MsgContent = nullptr;
}

void TChatingForm::buildUi() {
  setMinimumSize(400, kToolbarHeight + kMinPaneHeight + kSplitterHeight + kMinInputHeight + kBottomBarHeight + 2);
  setAutoFillBackground(true);

  toolbar = new QWidget(this);
  toolbar->setObjectName(QStringLiteral("PnlTop"));
  auto* tl = new QHBoxLayout(toolbar);
  tl->setContentsMargins(4, 2, 4, 2);
  tl->setSpacing(2);
  fcImageBtn1 = imageButton(toolbar, QStringLiteral("fcImageBtn1"), QStringLiteral("视频"), QStringLiteral("视频 (Alt+Y)"));
  fcImageBtn2 = imageButton(toolbar, QStringLiteral("fcImageBtn2"), QStringLiteral("邀请"), QStringLiteral("邀请 (Alt+I)"));
  fcImageBtn3 = imageButton(toolbar, QStringLiteral("fcImageBtn3"), QStringLiteral("传送文件"), QStringLiteral("传送文件 (Alt+N)"));
  fcImageBtn4 = imageButton(toolbar, QStringLiteral("fcImageBtn4"), QStringLiteral("音频"), QStringLiteral("音频 (Alt+U)"));
  fcImageBtn5 = imageButton(toolbar, QStringLiteral("fcImageBtn5"), QStringLiteral("历史纪录"), QStringLiteral("历史纪录 (Alt+H)"));
  for (QToolButton* b : {fcImageBtn2, fcImageBtn3, fcImageBtn4, fcImageBtn1, fcImageBtn5}) tl->addWidget(b);
  tl->addStretch(1);
  ImgHaveVideoDevice = imageButton(toolbar, QStringLiteral("ImgHaveVideoDevice"), QStringLiteral("摄像头"), QStringLiteral("对方有摄像头"));
  ImgHaveVideoDevice->hide();
  tl->addWidget(ImgHaveVideoDevice);
  ImgArrow = imageButton(toolbar, QStringLiteral("ImgArrow"), QStringLiteral("«"), QStringLiteral("当前对话列表"));
  tl->addWidget(ImgArrow);

  PnlLeftTop = new QWidget(this);
  PnlLeftTop->setObjectName(QStringLiteral("PnlLeftTop"));
  MsgContent = new QTextBrowser(PnlLeftTop);
  MsgContent->setObjectName(QStringLiteral("MsgContent"));
  MsgContent->setOpenLinks(false);
  MsgContent->setOpenExternalLinks(false);
  MsgContent->setDocument(doc_.document());
  MsgContent->setContextMenuPolicy(Qt::CustomContextMenu);
  MsgContent->setAcceptDrops(true);
  MsgContent->viewport()->setAcceptDrops(true);
  MsgContent->viewport()->installEventFilter(this);
  auto* pl = new QVBoxLayout(PnlLeftTop);
  pl->setContentsMargins(0, 0, 0, 0);
  pl->addWidget(MsgContent);

  PnlSpplit = new QWidget(this);
  PnlSpplit->setObjectName(QStringLiteral("PnlSpplit"));
  PnlSpplit->setCursor(Qt::SplitVCursor);
  PnlSpplit->setAutoFillBackground(true);
  PnlSpplit->installEventFilter(this);

  PnlLeftBottom = new QWidget(this);
  PnlLeftBottom->setObjectName(QStringLiteral("PnlLeftBottom"));
  auto* bl = new QVBoxLayout(PnlLeftBottom);
  bl->setContentsMargins(0, 0, 0, 0);
  bl->setSpacing(0);
  auto* tools = new QWidget(PnlLeftBottom);
  auto* tol = new QHBoxLayout(tools);
  tol->setContentsMargins(2, 0, 2, 0);
  tol->setSpacing(1);
  ImgFont = imageButton(tools, QStringLiteral("ImgFont"), QStringLiteral("字体"), QStringLiteral("字体 (Alt+O)"));
  ImgSelFace = imageButton(tools, QStringLiteral("ImgSelFace"), QStringLiteral("表情"));
  ImgSelBack = imageButton(tools, QStringLiteral("ImgSelBack"), QStringLiteral("背景"), QStringLiteral("背景 (Alt+B)"));
  ImgSelColor = imageButton(tools, QStringLiteral("ImgSelColor"), QStringLiteral("颜色"));
  ImgCopyScreen = imageButton(tools, QStringLiteral("ImgCopyScreen"), QStringLiteral("截屏"));
  ImgHistory = imageButton(tools, QStringLiteral("ImgHistory"), QStringLiteral("记录"), QStringLiteral("历史纪录 (Alt+G)"));
  for (QToolButton* b : {ImgFont, ImgSelFace, ImgSelBack, ImgSelColor, ImgCopyScreen}) tol->addWidget(b);
  tol->addStretch(1);
  tol->addWidget(ImgHistory);
  bl->addWidget(tools);
  MsgInput = new QTextEdit(PnlLeftBottom);
  MsgInput->setObjectName(QStringLiteral("MsgInput"));
  MsgInput->setAcceptRichText(false);
  MsgInput->setContextMenuPolicy(Qt::CustomContextMenu);
  MsgInput->installEventFilter(this);
  bl->addWidget(MsgInput, 1);

  bottomBar = new QWidget(this);
  auto* bb = new QHBoxLayout(bottomBar);
  bb->setContentsMargins(4, 3, 4, 3);
  bb->addStretch(1);
  ImgClose = imageButton(bottomBar, QStringLiteral("ImgClose"), QStringLiteral("关闭(C)"));
  ImgSend = imageButton(bottomBar, QStringLiteral("ImgSend"), QStringLiteral("发送(S)"));
  ImgSendType = imageButton(bottomBar, QStringLiteral("ImgSendType"), QStringLiteral("▾"), QStringLiteral("发送方式"));
  ImgSend->setToolButtonStyle(Qt::ToolButtonTextOnly);
  for (QToolButton* b : {ImgClose, ImgSend, ImgSendType}) bb->addWidget(b);

  PnlRightBottom = new QWidget(this);
  PnlRightBottom->setObjectName(QStringLiteral("PnlRightBottom"));
  auto* rl = new QVBoxLayout(PnlRightBottom);
  rl->setContentsMargins(2, 0, 2, 2);
  rl->setSpacing(2);
  taskArea_ = new QVBoxLayout;
  taskArea_->setSpacing(2);
  rl->addLayout(taskArea_);
  lblUserListTitle = new QLabel(PnlRightBottom);
  lblUserListTitle->setObjectName(QStringLiteral("lblUserListTitle"));
  rl->addWidget(lblUserListTitle);
  tUserList = new QListWidget(PnlRightBottom);
  tUserList->setObjectName(QStringLiteral("tUserList"));
  rl->addWidget(tUserList, 1);
  PnlRightBottom->hide();

  // The notice line over the top left of the conversation pane, created on demand.
  SendTypePopupMenu = new QMenu(this);
  TMEnter = SendTypePopupMenu->addAction(QStringLiteral("按 Enter 键发送消息"));
  TMCtrlEnter = SendTypePopupMenu->addAction(QStringLiteral("按 Ctrl+Enter 键发送消息"));
  TMEnter->setCheckable(true);
  TMCtrlEnter->setCheckable(true);
  connect(TMEnter, &QAction::triggered, this, [this] { setSendOnEnter(true); });
  connect(TMCtrlEnter, &QAction::triggered, this, [this] { setSendOnEnter(false); });

  WebPopupMenu = new QMenu(this);
  QAction* copy = WebPopupMenu->addAction(QStringLiteral("复制所选内容"));
  QAction* all = WebPopupMenu->addAction(QStringLiteral("全选"));
  connect(copy, &QAction::triggered, MsgContent, &QTextBrowser::copy);
  connect(all, &QAction::triggered, MsgContent, &QTextBrowser::selectAll);
  connect(MsgContent, &QWidget::customContextMenuRequested, this, [this, copy](const QPoint& p) {
    copy->setEnabled(MsgContent->textCursor().hasSelection());
    WebPopupMenu->popup(MsgContent->mapToGlobal(p));
  });

  PopupMenuEdit = new QMenu(this);
  const struct {
    const char* text;
    QKeySequence key;
    void (QTextEdit::*slot)();
  } edits[] = {{"撤消", QKeySequence::Undo, &QTextEdit::undo},   {"剪切", QKeySequence::Cut, &QTextEdit::cut},
               {"复制", QKeySequence::Copy, &QTextEdit::copy},   {"粘贴", QKeySequence::Paste, &QTextEdit::paste},
               {"删除", QKeySequence::Delete, nullptr},          {"选择全部", QKeySequence::SelectAll, &QTextEdit::selectAll}};
  for (const auto& e : edits) {
    QAction* a = PopupMenuEdit->addAction(QString::fromUtf8(e.text));
    a->setShortcut(e.key);
    if (e.slot)
      connect(a, &QAction::triggered, MsgInput, e.slot);
    else
      connect(a, &QAction::triggered, this, [this] { MsgInput->textCursor().removeSelectedText(); });
  }
  connect(MsgInput, &QWidget::customContextMenuRequested, this,
          [this](const QPoint& p) { PopupMenuEdit->popup(MsgInput->mapToGlobal(p)); });

  // Commands.
  connect(ImgSend, &QToolButton::clicked, this, &TChatingForm::SendInput);
  connect(ImgClose, &QToolButton::clicked, this, &QWidget::close);
  connect(ImgSendType, &QToolButton::clicked, this,
          [this] { SendTypePopupMenu->popup(ImgSendType->mapToGlobal(QPoint(ImgSendType->width(), 0))); });
  connect(fcImageBtn2, &QToolButton::clicked, this, &TChatingForm::invite);
  connect(fcImageBtn3, &QToolButton::clicked, this, [this] { sendFileCommand({}); });
  connect(fcImageBtn4, &QToolButton::clicked, this, &TChatingForm::audioCommand);
  connect(fcImageBtn1, &QToolButton::clicked, this, &TChatingForm::videoCommand);
  connect(ImgHaveVideoDevice, &QToolButton::clicked, this, &TChatingForm::videoCommand);
  connect(fcImageBtn5, &QToolButton::clicked, this, &TChatingForm::historyCommand);
  connect(ImgHistory, &QToolButton::clicked, this, &TChatingForm::historyCommand);
  connect(ImgFont, &QToolButton::clicked, this, &TChatingForm::fontCommand);
  connect(ImgSelFace, &QToolButton::clicked, this, [this] { OpenFacePicker(*this, ImgSelFace); });
  connect(ImgSelBack, &QToolButton::clicked, this, [this] { OpenBackgroundPicker(*this, ImgSelBack); });
  connect(ImgSelColor, &QToolButton::clicked, this, [this] { OpenColourPicker(*this, ImgSelColor); });
  connect(ImgArrow, &QToolButton::clicked, this, [this] {
    participantsToggledByUser_ = true;
    toggleParticipants();
  });
  auto* captureMenu = new QMenu(this);
  connect(captureMenu->addAction(QStringLiteral("直接截取当前屏幕")), &QAction::triggered, this,
          [this] { captureCommand(false); });
  connect(captureMenu->addAction(QStringLiteral("先最小化当前聊天窗口，再截取屏幕")), &QAction::triggered, this,
          [this] { captureCommand(true); });
  connect(ImgCopyScreen, &QToolButton::clicked, this,
          [this, captureMenu] { captureMenu->popup(ImgCopyScreen->mapToGlobal(QPoint(0, ImgCopyScreen->height()))); });
  const struct {
    QKeySequence key;
    std::function<void()> run;
  } keys[] = {
      {QKeySequence(Qt::ALT | Qt::Key_S), [this] { SendInput(); }},
      {QKeySequence(Qt::ALT | Qt::Key_C), [this] { close(); }},
      {QKeySequence(Qt::Key_Escape), [this] { close(); }},
      {QKeySequence(Qt::ALT | Qt::Key_H), [this] { historyCommand(); }},
      {QKeySequence(Qt::ALT | Qt::Key_G), [this] { historyCommand(); }},
      {QKeySequence(Qt::ALT | Qt::Key_I), [this] { invite(); }},
      {QKeySequence(Qt::ALT | Qt::Key_N), [this] { sendFileCommand({}); }},
      {QKeySequence(Qt::ALT | Qt::Key_U), [this] { audioCommand(); }},
      {QKeySequence(Qt::ALT | Qt::Key_Y), [this] { videoCommand(); }},
      {QKeySequence(Qt::ALT | Qt::Key_O), [this] { fontCommand(); }},
      {QKeySequence(Qt::ALT | Qt::Key_B), [this] { OpenBackgroundPicker(*this, ImgSelBack); }},
  };
  for (const auto& k : keys) {
    auto* s = new QShortcut(k.key, this);
    connect(s, &QShortcut::activated, this, k.run);
  }

  connect(MsgContent, &QTextBrowser::anchorClicked, this,
          [this](const QUrl& url) { dispatchLink(url.toString(QUrl::FullyDecoded)); });
  connect(&doc_, &ChatDocument::appended, this, [this] {
    QScrollBar* v = MsgContent->verticalScrollBar();
    v->setValue(v->maximum());
  });
  connect(MsgInput, &QTextEdit::textChanged, this, &TChatingForm::onInputChanged);
  connect(tUserList, &QListWidget::itemSelectionChanged, this, [] {});
}

void TChatingForm::registerFaceResources() {
  // The pane's face pictures: the program's Face/<n>.gif where it has them, else the drawn face of
  // the input box, so a message with faces never shows broken pictures.
  const Folders& f = owner_.env().folders;
  const QImage sheet(f.PicDir + QStringLiteral("Faces.bmp"));
  const QString base = QUrl::fromLocalFile(f.ArtDir).toString();
  for (int n = 1; n <= kFaceCount; ++n) {
    const QString file = f.ArtDir + QStringLiteral("Face/%1.gif").arg(n);
    if (QFileInfo::exists(file)) continue;
    doc_.document()->addResource(QTextDocument::ImageResource, QUrl(base + QStringLiteral("Face/%1.gif").arg(n)),
                                 faceInputImage(sheet, n));
  }
  registerFaceImages(MsgInput->document(), sheet);
}

QString TChatingForm::storeKey() const {
  const QString login = owner_.env().loginName ? owner_.env().loginName() : QString();
  return login.isEmpty() ? QString() : login + QStringLiteral("/ChatingFormStore");
}

QString TChatingForm::fontKey() const {
  const QString login = owner_.env().loginName ? owner_.env().loginName() : QString();
  return login.isEmpty() ? QString() : login + QStringLiteral("/Font");
}

void TChatingForm::restoreSettings() {
  SettingsStore* store = owner_.env().store;
  const QString key = storeKey();
  int w = kDesignWidth, h = kDesignHeight;
  std::optional<int> storedSplit;
  if (store && !key.isEmpty()) {
    bool ok = false;
    const int sw = store->read(key, QStringLiteral("Width")).value_or(QString()).toInt(&ok);
    if (ok && sw > 0) w = sw;
    const int sh = store->read(key, QStringLiteral("Height")).value_or(QString()).toInt(&ok);
    if (ok && sh > 0) h = sh;
    const int st = store->read(key, QStringLiteral("SpplitTop")).value_or(QString()).toInt(&ok);
    if (ok) storedSplit = st;
    setSendOnEnter(store->read(key, QStringLiteral("SendType")).value_or(QString()) == QStringLiteral("Enter"));
  } else {
    setSendOnEnter(false);
  }
  w = std::max(w, minimumWidth());
  h = std::max(h, minimumHeight());
  layingOut_ = true;  // nothing is stored while the window is set up
  resize(w, h);
  inputHeight_ = kDesignInputHeight;
  splitTop_ = h - kBottomBarHeight - kSplitterHeight - inputHeight_;
  layoutPanels();
  if (storedSplit) dragSplitterTo(*storedSplit);
  layingOut_ = false;

  // Font: defaults written where a value is missing or blank, then applied to the input box.
  ChatFont f;
  if (store && !fontKey().isEmpty()) {
    const QString fk = fontKey();
    const struct {
      const char* name;
      const char* def;
    } defs[] = {{"Name", "宋体"}, {"Color", "0"},       {"Size", "9"},         {"fsBold", "0"},
                {"fsItalic", "0"}, {"fsUnderline", "0"}, {"fsStrikeOut", "0"}};
    for (const auto& d : defs) {
      const QString n = QString::fromLatin1(d.name);
      if (store->read(fk, n).value_or(QString()).trimmed().isEmpty()) store->write(fk, n, QString::fromUtf8(d.def));
    }
    store->sync();
    f.name = store->read(fk, QStringLiteral("Name")).value_or(f.name);
    f.color = store->read(fk, QStringLiteral("Color")).value_or("0").toInt();
    f.size = std::clamp(store->read(fk, QStringLiteral("Size")).value_or("9").toInt(), 1, 72);
    f.bold = store->read(fk, QStringLiteral("fsBold")).value_or("0") == QStringLiteral("1");
    f.italic = store->read(fk, QStringLiteral("fsItalic")).value_or("0") == QStringLiteral("1");
    f.underline = store->read(fk, QStringLiteral("fsUnderline")).value_or("0") == QStringLiteral("1");
    f.strikeOut = store->read(fk, QStringLiteral("fsStrikeOut")).value_or("0") == QStringLiteral("1");
  }
  setInputFont(f, false);

  // Placement: beside the last window, or centred in the work area.
  const QRect area = screen() ? screen()->availableGeometry() : QRect(0, 0, 1280, 800);
  TChatingForm* last = nullptr;
  for (const auto& p : owner_.windows())
    if (p && p != this) last = p;
  if (last) {
    QPoint pos = last->pos() + QPoint(20, 20);
    if (pos.x() + width() > area.width() || pos.y() + height() > area.height()) pos = QPoint(0, 0);
    move(pos);
  } else {
    move(area.center() - QPoint(width() / 2, height() / 2));
  }
}

void TChatingForm::setSendOnEnter(bool enter) {
  sendOnEnter_ = enter;
  TMEnter->setChecked(enter);
  TMCtrlEnter->setChecked(!enter);
  TMEnter->setEnabled(!enter);
  TMCtrlEnter->setEnabled(enter);
  SettingsStore* store = owner_.env().store;
  if (store && !storeKey().isEmpty() && !layingOut_ && isVisible()) {
    store->write(storeKey(), QStringLiteral("SendType"), enter ? QStringLiteral("Enter") : QStringLiteral("CtrlEnter"));
    store->sync();
  }
}

ChatFont TChatingForm::inputFont() const {
  ChatFont f;
  const QFont q = MsgInput->font();
  f.name = q.family().left(20);
  f.size = q.pointSize() > 0 ? q.pointSize() : 9;
  f.bold = q.bold();
  f.italic = q.italic();
  f.underline = q.underline();
  f.strikeOut = q.strikeOut();
  f.color = tcolorFromQColor(MsgInput->palette().color(QPalette::Text));
  return f;
}

void TChatingForm::setInputFont(const ChatFont& f, bool store) {
  QFont q(f.name);
  q.setPointSize(f.size);
  q.setBold(f.bold);
  q.setItalic(f.italic);
  q.setUnderline(f.underline);
  q.setStrikeOut(f.strikeOut);
  MsgInput->setFont(q);
  MsgInput->document()->setDefaultFont(q);
  QPalette p = MsgInput->palette();
  p.setColor(QPalette::Text, qcolorFromTColor(f.color));
  MsgInput->setPalette(p);
  SettingsStore* s = owner_.env().store;
  if (!store || !s || fontKey().isEmpty()) return;
  const QString k = fontKey();
  s->write(k, QStringLiteral("Name"), f.name);
  s->write(k, QStringLiteral("Color"), QString::number(f.color));
  s->write(k, QStringLiteral("Size"), QString::number(f.size));
  s->write(k, QStringLiteral("fsBold"), f.bold ? "1" : "0");
  s->write(k, QStringLiteral("fsItalic"), f.italic ? "1" : "0");
  s->write(k, QStringLiteral("fsUnderline"), f.underline ? "1" : "0");
  s->write(k, QStringLiteral("fsStrikeOut"), f.strikeOut ? "1" : "0");
  s->sync();
}

// ---- layout -----------------------------------------------------------------------------------

bool TChatingForm::participantsShown() const { return participantsShown_; }

void TChatingForm::toggleParticipants() {
  participantsShown_ = !participantsShown_;
  ImgArrow->setText(participantsShown_ ? QStringLiteral("»") : QStringLiteral("«"));
  layoutPanels();
}

void TChatingForm::layoutPanels() {
  const int w = width(), h = height();
  const bool right = (participantsShown_ && !FSystemMode) || !taskPanels_.empty();
  const int leftW = right ? std::max(200, w - kParticipantsWidth - 2) : w;
  toolbar->setGeometry(0, 0, w, kToolbarHeight);
  const int bottom = h - kBottomBarHeight;
  if (FSystemMode) {
    // The conversation pane takes the input panel's and the splitter's place.
    PnlLeftTop->setGeometry(0, kToolbarHeight, leftW, h - kToolbarHeight);
  } else {
    // The input panel keeps its height; the pane stays at least 145 and the input at least 90.
    splitTop_ = bottom - kSplitterHeight - inputHeight_;
    if (splitTop_ - kToolbarHeight <= kMinPaneHeight - 1) splitTop_ = kToolbarHeight + kMinPaneHeight;
    if (bottom - (splitTop_ + kSplitterHeight) < kMinInputHeight)
      splitTop_ = bottom - kSplitterHeight - kMinInputHeight;
    inputHeight_ = bottom - splitTop_ - kSplitterHeight;
    PnlLeftTop->setGeometry(0, kToolbarHeight, leftW, splitTop_ - kToolbarHeight);
    PnlSpplit->setGeometry(0, splitTop_, leftW, kSplitterHeight);
    PnlLeftBottom->setGeometry(0, splitTop_ + kSplitterHeight, leftW, inputHeight_);
    bottomBar->setGeometry(0, bottom, leftW, kBottomBarHeight);
  }
  PnlRightBottom->setVisible(right);
  if (right) PnlRightBottom->setGeometry(leftW + 2, kToolbarHeight, w - leftW - 2, h - kToolbarHeight);
  if (FStatusLabel) FStatusLabel->adjustSize();
}

void TChatingForm::dragSplitterTo(int to) {
  const SplitterGeometry g{kToolbarHeight, height() - kBottomBarHeight, height()};
  const int top = dragSplitter(g, splitTop_, to);
  if (top == splitTop_) return;
  inputHeight_ = g.inputBottom - top - kSplitterHeight;
  layoutPanels();
  storeBounds();
}

void TChatingForm::storeBounds() {
  SettingsStore* store = owner_.env().store;
  if (layingOut_ || !store || storeKey().isEmpty() || isMaximized() || !isVisible()) return;
  const QString k = storeKey();
  store->write(k, QStringLiteral("Left"), QString::number(x()));
  store->write(k, QStringLiteral("Top"), QString::number(y()));
  store->write(k, QStringLiteral("Width"), QString::number(width()));
  store->write(k, QStringLiteral("Height"), QString::number(height()));
  store->write(k, QStringLiteral("SpplitTop"), QString::number(splitTop_));
  store->sync();
}

void TChatingForm::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  layoutPanels();
  storeBounds();
}

void TChatingForm::showEvent(QShowEvent* e) {
  QWidget::showEvent(e);
  if (shownOnce_) return;
  shownOnce_ = true;
  RefreshRecipients(true);
  layoutPanels();
  if (!FPendingFile.isEmpty()) {
    const QString file = std::exchange(FPendingFile, QString());
    // With several participants the offer needs a chosen one; otherwise nothing happens.
    if (listedParticipants() == 1 || selectedParticipant() != 0)
      QTimer::singleShot(0, this, [this, file] { sendFileCommand(file); });
  }
}

void TChatingForm::changeEvent(QEvent* e) {
  QWidget::changeEvent(e);
  if (e->type() == QEvent::ActivationChange) owner_.setCurrent(this, isActiveWindow());
}

void TChatingForm::keyPressEvent(QKeyEvent* e) {
  // Ctrl+C / Ctrl+A outside the input box belong to the conversation pane (unless a capture
  // window has them).
  const bool captureOpen = owner_.flows().capture && owner_.flows().capture->captureOpen();
  if (e->modifiers() == Qt::ControlModifier && !MsgInput->hasFocus() && !captureOpen) {
    if (e->key() == Qt::Key_C) {
      if (MsgContent->textCursor().hasSelection()) MsgContent->copy();
      return;
    }
    if (e->key() == Qt::Key_A) {
      MsgContent->selectAll();
      return;
    }
  }
  QWidget::keyPressEvent(e);
}

bool TChatingForm::eventFilter(QObject* o, QEvent* e) {
  if (o == MsgInput && e->type() == QEvent::KeyPress) {
    auto* k = static_cast<QKeyEvent*>(e);
    if (k->key() == Qt::Key_Return || k->key() == Qt::Key_Enter) {
      const bool ctrl = k->modifiers() & Qt::ControlModifier;
      if ((sendOnEnter_ && !ctrl && !(k->modifiers() & Qt::ShiftModifier)) || (!sendOnEnter_ && ctrl)) {
        SendInput();
        return true;
      }
      if (ctrl) {  // Ctrl+Enter while Enter sends: a line break
        MsgInput->textCursor().insertBlock();
        return true;
      }
    }
  }
  if (o == PnlSpplit) {
    if (e->type() == QEvent::MouseButtonPress) {
      auto* m = static_cast<QMouseEvent*>(e);
      dragging_ = true;
      dragY_ = static_cast<int>(m->globalPosition().y());
      dragTop_ = splitTop_;
      QPalette p = PnlSpplit->palette();
      p.setColor(QPalette::Window, QColor::fromRgb(rgbFromColorRef(theme_)).darker(130));
      PnlSpplit->setPalette(p);
      return true;
    }
    if (e->type() == QEvent::MouseMove && dragging_) {
      auto* m = static_cast<QMouseEvent*>(e);
      dragSplitterTo(dragTop_ + static_cast<int>(m->globalPosition().y()) - dragY_);
      return true;
    }
    if (e->type() == QEvent::MouseButtonRelease && dragging_) {
      dragging_ = false;
      PnlSpplit->setPalette(palette());
      storeBounds();
      return true;
    }
  }
  if (o == MsgContent->viewport()) {
    if (e->type() == QEvent::DragEnter || e->type() == QEvent::DragMove) {
      auto* d = static_cast<QDropEvent*>(e);
      if (d->mimeData()->hasUrls() && !FSystemMode) {
        d->acceptProposedAction();
        return true;
      }
    }
    if (e->type() == QEvent::Drop) {
      auto* d = static_cast<QDropEvent*>(e);
      const QList<QUrl> urls = d->mimeData()->urls();
      // Only the first file of a drop is offered.
      if (!urls.isEmpty() && urls.first().isLocalFile() && !FSystemMode) {
        d->acceptProposedAction();
        const QString path = urls.first().toLocalFile();
        QTimer::singleShot(0, this, [this, path] { sendFileCommand(path); });
        return true;
      }
    }
  }
  return QWidget::eventFilter(o, e);
}

// ---- participants -----------------------------------------------------------------------------

const TEmployeeInfo* TChatingForm::participant(std::int32_t id) const {
  Directory* d = owner_.env().directory;
  return d ? d->FindAccount(id) : nullptr;
}

QString TChatingForm::nameOf(std::int32_t id) const { return owner_.displayName(id); }

std::int32_t TChatingForm::selectedParticipant() const {
  QListWidgetItem* it = tUserList->currentItem();
  return it && it->isSelected() ? it->data(Qt::UserRole).toInt() : 0;
}

int TChatingForm::listedParticipants() const { return tUserList->count(); }

void TChatingForm::RefreshRecipients(bool rebuild) {
  if (FSystemMode) return;
  const std::int32_t me = owner_.ownId();
  QStringList names;
  for (std::int32_t id : FRecipients)
    if (id != me)
      if (const TEmployeeInfo* e = participant(id)) names << QString::fromStdString(e->UserName);
  setWindowTitle(names.join(QLatin1Char(',')) + QStringLiteral("- 对话"));
  lblUserListTitle->setText(QStringLiteral("当前对话（%1）").arg(static_cast<int>(FRecipients.size()) - 1));
  QStringList unreachable;
  if (rebuild) {
    const std::int32_t selected = selectedParticipant();
    members_.clear();
    tUserList->clear();
    ImgHaveVideoDevice->hide();
    for (std::int32_t id : FRecipients) {
      if (id == me) continue;
      const TEmployeeInfo* e = participant(id);
      if (!e) continue;
      removeNotice();
      members_.push_back(*e);
      auto* item = new QListWidgetItem(ContactIcons::shared().icon(presenceInfo(e->StateText).treeIcon),
                                       QString::fromStdString(e->UserName), tUserList);
      item->setData(Qt::UserRole, id);
      if (id == selected) tUserList->setCurrentItem(item);
      if (offlineLike(*e)) unreachable << QString::fromStdString(e->UserName);
      if (FRecipients.size() == 2 && e->StateText != "断开" && e->HasVideoDevice) ImgHaveVideoDevice->show();
    }
  }
  if (isSystemMessageSet(FRecipients)) {
    becomeSystemWindow();
    return;
  }
  if (rebuild && !unreachable.isEmpty())
    setNotice(unreachableNoticeText(FRecipients.size() == 2 ? QStringList{names.value(0)} : unreachable));
  // A conversation of more than two shows its participants, unless the user put the list away.
  if (FRecipients.size() > 2 && !participantsShown_ && !participantsToggledByUser_) toggleParticipants();
}

void TChatingForm::becomeSystemWindow() {
  FSystemMode = true;
  setWindowTitle(QStringLiteral("系统消息"));
  participantsShown_ = false;
  ImgArrow->hide();
  PnlLeftBottom->hide();
  PnlSpplit->hide();
  bottomBar->hide();
  for (QToolButton* b : {ImgClose, ImgSend, ImgSendType}) b->hide();
  for (QToolButton* b : {fcImageBtn2, fcImageBtn3, fcImageBtn4, fcImageBtn1, ImgHaveVideoDevice}) b->setEnabled(false);
  ImgHaveVideoDevice->hide();
  layoutPanels();
}

// ---- notice line ------------------------------------------------------------------------------

void TChatingForm::setNotice(const QString& text) {
  if (!FStatusIcon) {
    // A strip above the conversation that the pane gives up while the line is shown, so the
    // line never covers a message.
    noticeBar_ = new QWidget(PnlLeftTop);
    noticeBar_->setObjectName(QStringLiteral("NoticeLine"));
    noticeBar_->setFixedHeight(kNoticeHeight);
    noticeBar_->setAutoFillBackground(true);
    QPalette p = noticeBar_->palette();
    p.setColor(QPalette::Window, QColor(255, 255, 225));
    noticeBar_->setPalette(p);
    FStatusIcon = new QLabel(noticeBar_);
    FStatusIcon->setPixmap(style()->standardIcon(QStyle::SP_MessageBoxInformation).pixmap(16, 16));
    FStatusIcon->move(4, 4);
    FStatusIcon->adjustSize();
    FStatusLabel = new QLabel(noticeBar_);
    FStatusLabel->setObjectName(QStringLiteral("FStatusLabel"));
    FStatusLabel->move(FStatusIcon->width() + 8, 5);
    static_cast<QVBoxLayout*>(PnlLeftTop->layout())->insertWidget(0, noticeBar_);
  }
  FStatusLabel->setText(text);
  FStatusLabel->adjustSize();
  noticeBar_->show();
}

void TChatingForm::removeNotice() {
  delete noticeBar_;
  noticeBar_ = nullptr;
  FStatusIcon = nullptr;
  FStatusLabel = nullptr;
}

QString TChatingForm::noticeText() const { return FStatusLabel ? FStatusLabel->text() : QString(); }

// ---- typing -----------------------------------------------------------------------------------

void TChatingForm::onInputChanged() {
  if (convertingFaces_) return;
  convertingFaces_ = true;
  QTextCursor c = MsgInput->textCursor();
  int caret = c.position();
  if (ConvertTypedFaces(MsgInput->document(), &caret) > 0) {
    c.setPosition(std::min(caret, MsgInput->document()->characterCount() - 1));
    MsgInput->setTextCursor(c);
  }
  convertingFaces_ = false;

  ChatEnvironment& env = owner_.env();
  const bool empty = MsgInput->document()->isEmpty();
  TypingState s;
  s.empty = empty;
  s.wasEmpty = inputWasEmpty_;
  inputWasEmpty_ = empty;
  s.nowMs = env.nowMs();
  s.sentAtMs = FTypingSentAt;
  s.listedParticipants = listedParticipants();
  s.audioOpen = FAudioOpen;
  s.videoOpen = FVideoOpen;
  if (tUserList->count() > 0)
    if (const TEmployeeInfo* e = participant(tUserList->item(0)->data(Qt::UserRole).toInt()))
      s.partnerReachable = !offlineLike(*e);
  const TypingDecision d = typingNoticeFor(s);
  Conversations& chats = owner_.conversations();
  if (!d.send || tUserList->count() == 0 || !chats.link().sendTyping) return;
  TTypingInfo t;
  t.TargetID = tUserList->item(0)->data(Qt::UserRole).toInt();
  t.SenderID = owner_.ownId();
  t.Typing = d.flag;
  t.Set = FRecipients;
  chats.sendTyping(t);
  FTypingSentAt = s.nowMs;
}

void TChatingForm::ShowTyping(bool typing) {
  ChatEnvironment& env = owner_.env();
  FTypingSeenAt = env.nowMs();
  if (typing) {
    const QString name = tUserList->count() > 0 ? tUserList->item(0)->text() : QString();
    setNotice(typingNoticeText(name));
    TimerShowInputing.start();
  } else {
    removeNotice();
  }
}

void TChatingForm::TimerShowInputingTimer() {
  ChatEnvironment& env = owner_.env();
  const qint64 now = env.nowMs();
  if (now - FTypingSeenAt > TimerShowInputing.interval()) {
    removeNotice();
    TimerShowInputing.stop();
  }
}

// ---- messages ---------------------------------------------------------------------------------

void TChatingForm::AppendHtml(const QString& fragment) {
  doc_.appendHtml(fragment);
  ChatEnvironment& env = owner_.env();
  const bool dontPlay = env.dontPlaySound && env.dontPlaySound();
  if (shouldAlertNewMessage(isActiveWindow(), announced(), isVisible(), dontPlay)) {
    if (env.playMessageSound) env.playMessageSound();
    QApplication::alert(this, 1000);
  }
}

void TChatingForm::SetBodyHtml(const QString& fragment) { doc_.setBodyHtml(fragment); }

// A changed state is no new message: no sound, no scrolling.
bool TChatingForm::setElementHtml(const QString& elementId, const QString& html) {
  return doc_.setElementHtml(elementId, html);
}

bool TChatingForm::setImageSource(const QString& elementId, const QString& src) {
  return doc_.setImageSource(elementId, src);
}

bool TChatingForm::setCellWidth(const QString& elementId, int percent) { return doc_.setCellWidth(elementId, percent); }

bool TChatingForm::ShowChatMessage(const QString& senderName, bool log, const TChatMessage& m) {
  const FaceSource faces{QUrl::fromLocalFile(owner_.env().folders.ArtDir).toString()};
  AppendHtml(chatMessageHtml(m, senderName, formatDateTime(m.SendTime, DateTimeFormats::local()), faces));
  if (!log) return true;
  return owner_.conversations().recordInHistory(m);
}

void TChatingForm::ShowNotSent(const TChatMessage& m) {
  AppendHtml(QStringLiteral("<DIV style=\"padding-bottom:2px;color:#C00000\">") +
             escapeHtml(QStringLiteral("【以下消息没有发送给“%1”：未登录或对方不在通讯录中】").arg(owner_.displayName(m.ReceiverID))) +
             QStringLiteral("</DIV>"));
}

void TChatingForm::say(const QString& text, bool icon) {
  ChatEnvironment& env = owner_.env();
  if (env.message) {
    env.message(this, text, icon ? QMessageBox::Information : QMessageBox::NoIcon);
    return;
  }
  QMessageBox box(icon ? QMessageBox::Information : QMessageBox::NoIcon, QStringLiteral("提示"), text, QMessageBox::Ok, this);
  box.exec();
}

void TChatingForm::SendInput() {
  if (FSystemMode) return;
  QTextDocument* doc = MsgInput->document();
  TChatMessage room;
  setRoomMembers(room, FRecipients);
  const ComposedMessage c = composeMessage(inputMessageText(doc), inputDocumentBytes(doc), inputFont(), room,
                                           owner_.ownId(), nowDateTime());
  if (!c.refusal.isEmpty()) {
    say(c.refusal);
    return;
  }
  MsgInput->clear();
  const QString me = owner_.ownName();
  for (const TChatMessage& r : c.records) ShowChatMessage(me, false, r);
  // The conversation sends and writes the pieces; they go on if this window closes meanwhile.
  if (chat_) owner_.conversations().send(*chat_, c.records);
  MsgInput->setFocus();
}

// ---- commands ---------------------------------------------------------------------------------

void TChatingForm::invite() {
  if (FSystemMode) return;
  if (FAudioOpen) return say(QStringLiteral("当前窗口已打开音频对话任务，不能进入多人模式！"));
  if (FVideoOpen) return say(QStringLiteral("当前窗口已打开视频对话任务，不能进入多人模式！"));
  ChatEnvironment& env = owner_.env();
  if (!env.pickUsers) return say(kNotAvailable);
  const auto ticked = env.pickUsers(this);
  if (!ticked) return;
  const TRecipientSet before = FRecipients;
  // Only accounts of the directory join (an unknown ID would never receive anything).
  std::vector<std::int32_t> known;
  for (std::int32_t id : *ticked)
    if (id != owner_.ownId() && participant(id)) known.push_back(id);
  TRecipientSet grown = FRecipients;
  const InviteResult r = addInvitees(grown, known);
  if (r.refused) say(inviteLimitText(), false);
  if (!r.added.empty()) {
    ImgHistory->hide();
    fcImageBtn5->hide();
    // The conversation grows and tells everyone already in it; the list follows its report.
    if (chat_) owner_.conversations().invite(*chat_, r.added, before);
  }
  RefreshRecipients(true);
}

TChatingForm* TChatingForm::flowWindow(const QString& refusal, std::int32_t& person) {
  person = 0;
  if (listedParticipants() == 1) {
    person = tUserList->item(0)->data(Qt::UserRole).toInt();
    return this;
  }
  person = selectedParticipant();
  if (person == 0) {
    say(refusal);
    return nullptr;
  }
  TChatingForm* w = owner_.FindOrCreateChatWindow(TRecipientSet{owner_.ownId(), person}, true);
  if (w) w->conversation().showAndFocus();
  return w;
}

bool TChatingForm::flowMissing(const void* flow) {
  if (flow) return false;
  say(kNotAvailable);
  return true;
}

void TChatingForm::sendFileCommand(const QString& path) {
  if (FSystemMode || flowMissing(owner_.flows().files)) return;
  std::int32_t person = 0;
  TChatingForm* w = flowWindow(QStringLiteral("请先在 当前对话列表 中选择收件人！"), person);
  if (!w) return;
  QString file = path;
  if (file.isEmpty()) {
    ChatEnvironment& env = owner_.env();
    const QString title = QStringLiteral("请选择要给 ") + nameOf(person) + QStringLiteral(" 发送的文件");
    file = env.chooseFile ? env.chooseFile(w, title) : QString();
    if (file.isEmpty()) return;
  }
  if (!QFileInfo(file).isFile()) return say(QStringLiteral("文件不存在：") + file);
  owner_.flows().files->offerFile(*w, person, file);
}

void TChatingForm::audioCommand() {
  MediaFlow* audio = owner_.flows().audio;
  if (FSystemMode || flowMissing(audio)) return;
  if (!audio->hasLocalDevice()) return say(QStringLiteral("您的机器没有安装声音设备，不能进行音频对话"));
  std::int32_t person = 0;
  TChatingForm* w = flowWindow(QStringLiteral("请先在“当前对话列表”中选择您要邀请的开始进行音频对话的人！"), person);
  if (!w) return;
  const TEmployeeInfo* e = participant(person);
  if (e && !e->HasAudioDevice) return say(QStringLiteral("对方的机器没有安装声音设备，不能进行音频对话"));
  audio->invite(*w, person);
}

void TChatingForm::videoCommand() {
  MediaFlow* video = owner_.flows().video;
  if (FSystemMode || flowMissing(video)) return;
  if (owner_.env().refreshCameraDetection) owner_.env().refreshCameraDetection();
  std::int32_t person = 0;
  TChatingForm* w = flowWindow(QStringLiteral("请先在“当前对话列表”中选择您要邀请的开始进行视频对话的人！"), person);
  if (!w) return;
  const TEmployeeInfo* e = participant(person);
  if (!video->hasLocalDevice() && !(e && e->HasVideoDevice))
    return say(QStringLiteral("您和 ") + nameOf(person) + QStringLiteral(" 的机器均没有安装视频捕获设备，不能开启网络摄像机功能"));
  video->invite(*w, person);
}

void TChatingForm::historyCommand() {
  if (listedParticipants() > 1) return;
  const Folders& f = owner_.env().folders;
  if (FSystemMode) {
    OpenHistoryViewer(this, f.HistoryDir, owner_.ownId(), kSystemMessageId, QStringLiteral("系统消息"));
    return;
  }
  if (listedParticipants() == 0) return;
  const std::int32_t id = tUserList->item(0)->data(Qt::UserRole).toInt();
  OpenHistoryViewer(this, f.HistoryDir, owner_.ownId(), id, tUserList->item(0)->text());
}

void TChatingForm::fontCommand() {
  ChatEnvironment& env = owner_.env();
  if (!env.chooseFont) return;
  if (const auto f = env.chooseFont(this, inputFont())) setInputFont(*f, true);
  show();
}

void TChatingForm::captureCommand(bool minimiseFirst) {
  ChatFlows flows = owner_.flows();
  if (FSystemMode) return;
  if (!flows.capture || !flows.files) return say(kNotAvailable);
  if (listedParticipants() >= 2) return say(QStringLiteral("多人模式下不能进行截屏操作"));
  if (listedParticipants() == 0) return;
  const std::int32_t person = tUserList->item(0)->data(Qt::UserRole).toInt();
  const TEmployeeInfo* e = participant(person);
  if (!e || e->StateText == "断开") return say(QStringLiteral("对方不在线，不能进行截屏操作"));
  if (flows.files->screenPictureInTransfer(person)) return say(QStringLiteral("请先等待前一张图片传输完毕！"));
  if (flows.files->outgoingTransfers(person) >= 3)
    return say(QStringLiteral("在其它文件或图片发送完毕之前，您不能进行截屏操作！"));
  if (minimiseFirst) hide();
  QPointer<TChatingForm> self(this);
  QTimer::singleShot(250, this, [self, person, minimiseFirst] {
    if (!self) return;
    ChatFlows f = self->owner_.flows();
    if (!f.capture || !f.files) return;
    const bool opened = f.capture->capture(*self, person, [self, person](const QImage& picture) {
      if (self && self->owner_.flows().files) self->owner_.flows().files->sendScreenPicture(*self, person, picture);
    });
    if (minimiseFirst && !opened) self->show();
  });
}

// ---- links ------------------------------------------------------------------------------------

// The title stays the conversation's: a link's text never becomes the caption.
void TChatingForm::dispatchLink(const QString& url) {
  const LinkDispatch d = classifyLink(url);
  const ChatFlows& flows = owner_.flows();
  switch (d.kind) {
    case LinkKind::PopMenu:
      WebPopupMenu->popup(QCursor::pos());
      return;
    case LinkKind::FileAccept:
      if (flows.files) flows.files->handleLink(*this, d.target);
      return;
    case LinkKind::FileFlow:
      if (flows.files) flows.files->handleLink(*this, d.target);
      return;
    case LinkKind::OpenFile:
      // Only what this window received opens: a link cannot name any other path.
      if (flows.files && flows.files->isReceivedPath(*this, d.path) && owner_.env().openUrl)
        owner_.env().openUrl(QUrl::fromLocalFile(d.path));
      return;
    case LinkKind::AudioFlow:
      if (flows.audio) flows.audio->handleLink(*this, d.target);
      return;
    case LinkKind::VideoFlow:
      if (flows.video) flows.video->handleLink(*this, d.target);
      return;
    case LinkKind::MediaStop:
      if (FAudioOpen && flows.audio)
        flows.audio->handleLink(*this, d.target);
      else if (flows.video)
        flows.video->handleLink(*this, d.target);
      return;
    case LinkKind::External: {
      const QUrl u(d.target);
      if ((u.scheme() == QStringLiteral("http") || u.scheme() == QStringLiteral("https")) && owner_.env().openUrl)
        owner_.env().openUrl(u);
      return;
    }
    case LinkKind::Ignored:
      return;
  }
}

// ---- tasks and closing ------------------------------------------------------------------------

void TChatingForm::addTaskPanel(QWidget* panel) {
  if (!panel) return;
  panel->setParent(PnlRightBottom);
  taskArea_->addWidget(panel);
  taskPanels_.push_back(panel);
  connect(panel, &QObject::destroyed, this, [this](QObject* p) {
    if (destroying_) return;
    std::erase_if(taskPanels_, [p](const QPointer<QWidget>& w) { return !w || w == p; });
    layoutPanels();
  });
  panel->show();
  layoutPanels();
}

void TChatingForm::removeTaskPanel(QWidget* panel) {
  if (!panel) return;
  taskArea_->removeWidget(panel);
  panel->hide();
  std::erase_if(taskPanels_, [panel](const QPointer<QWidget>& w) { return !w || w == panel; });
  layoutPanels();
}

void TChatingForm::showConversation(bool alert) {
  if (isMinimized()) showNormal();
  show();
  raise();
  if (alert) AppendHtml(QString());
}

bool TChatingForm::tryClose() {
  const ChatFlows& flows = owner_.flows();
  int n = 0;
  for (const ChatFlow* f : {static_cast<const ChatFlow*>(flows.files), static_cast<const ChatFlow*>(flows.audio),
                            static_cast<const ChatFlow*>(flows.video)})
    if (f) n += f->runningTasks(*this);
  if (n > 0) {
    const QString q = QStringLiteral("有 %1 个任务在本窗口还未结束，确定要关闭吗！").arg(n);
    ChatEnvironment& env = owner_.env();
    bool ok = false;
    if (env.confirm) {
      ok = env.confirm(this, q);
    } else {
      QMessageBox box(QMessageBox::Question, QStringLiteral("提示"), q, QMessageBox::Ok | QMessageBox::Cancel, this);
      ok = box.exec() == QMessageBox::Ok;
    }
    if (!ok) return false;
    if (flows.files) flows.files->stopAll(*this);
    if (flows.audio) flows.audio->stopAll(*this);
    if (flows.video) flows.video->stopAll(*this);
  }
  for (ChatFlow* f : {static_cast<ChatFlow*>(flows.files), static_cast<ChatFlow*>(flows.audio),
                      static_cast<ChatFlow*>(flows.video)})
    if (f) f->hostClosed(*this);
  return true;
}

void TChatingForm::releaseFlows() {
  closing_ = true;
  const ChatFlows& flows = owner_.flows();
  for (ChatFlow* f : {static_cast<ChatFlow*>(flows.files), static_cast<ChatFlow*>(flows.audio),
                      static_cast<ChatFlow*>(flows.video)})
    if (f) {
      if (f->runningTasks(*this) > 0) f->stopAll(*this);
      f->hostClosed(*this);
    }
}

void TChatingForm::closeEvent(QCloseEvent* e) {
  if (closing_) return QWidget::closeEvent(e);
  if (!tryClose()) {
    e->ignore();
    return;
  }
  closing_ = true;
  owner_.windowClosed(this);
  QWidget::closeEvent(e);
}

// ---- appearance -------------------------------------------------------------------------------

void TChatingForm::ApplyThemeColour(std::uint32_t colour) {
  theme_ = colour;
  const QColor c = QColor::fromRgb(rgbFromColorRef(colour));
  QPalette p = palette();
  p.setColor(QPalette::Window, c);
  setPalette(p);
  doc_.setStyle(static_cast<std::int32_t>(colour), background_);
  QPalette sp = PnlSpplit->palette();
  sp.setColor(QPalette::Window, c);
  PnlSpplit->setPalette(sp);
  update();
}

void TChatingForm::SetBackgroundImage(const QString& pathOrUrl) {
  background_ = pathOrUrl;
  SettingsStore* store = owner_.env().store;
  if (store && !storeKey().isEmpty()) {
    store->write(storeKey(), QStringLiteral("BackGroundImage"), pathOrUrl);
    store->sync();
  }
  doc_.setStyle(static_cast<std::int32_t>(theme_), background_);
}

std::int32_t TChatingForm::themeColour() const { return static_cast<std::int32_t>(theme_); }

void TChatingForm::ApplyColorScheme(std::int32_t tcolor) {
  ChatEnvironment& env = owner_.env();
  if (env.applyColorScheme)
    env.applyColorScheme(static_cast<std::uint32_t>(tcolor));
  else
    owner_.ApplyColorScheme(static_cast<std::uint32_t>(tcolor));
}

void TChatingForm::storeCustomColour(const QString& value) {
  if (owner_.env().storeCustomColour) owner_.env().storeCustomColour(value);
}

// The pickers' pictures (the face sheet, the preset backgrounds) are the shipped artwork.
QString TChatingForm::appDir() const { return owner_.env().folders.ArtDir; }

}  // namespace mirelo::client

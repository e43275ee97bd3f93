// The notice windows (TFSendMsg, TFSysInfo, TplacardFrm) and the portal tab.
#include <QCloseEvent>
#include <QDir>
#include <QFile>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPrintDialog>
#include <QPrinter>
#include <QPushButton>
#include <QRadioButton>
#include <QTextBrowser>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWebEnginePage>
#include <QWebEngineView>

#include "client/office/office_text.h"
#include "client/office/sysmsg_log.h"
#include "client/office/ui/office_forms.h"
#include "protocol/text.h"

namespace mirelo::client {
namespace {

const QString kNone = QStringLiteral("无");

// No script dialogs from the portal's pages (the old browser's silent mode).
class SilentPage : public QWebEnginePage {
 public:
  using QWebEnginePage::QWebEnginePage;

 protected:
  // Alerts return at once, so the page's script runs on; confirm and prompt answer as if the user
  // had cancelled.
  void javaScriptAlert(const QUrl&, const QString&) override {}
  bool javaScriptConfirm(const QUrl&, const QString&) override { return false; }
  bool javaScriptPrompt(const QUrl&, const QString&, const QString&, QString*) override { return false; }
  void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel, const QString&, int, const QString&) override {}
};

}  // namespace

// ---- PortalTab ----

PortalTab::PortalTab(OfficeServices& office, QWidget* parent) : QWidget(parent) {
  auto* v = new QVBoxLayout(this);
  v->setContentsMargins(0, 0, 0, 0);
  connect(&office, &OfficeServices::portalRequested, this, &PortalTab::navigate);
}

void PortalTab::navigate(const QString& url) {
  // The browser starts with the first page: a site without a portal never pays for it.
  if (!view_) {
    view_ = new QWebEngineView(this);
    // The view does not take ownership of a page set from outside; making the view its parent gets
    // it deleted along with the view.
    view_->setPage(new SilentPage(view_));
    layout()->addWidget(view_);
  }
  // fromUserInput accepts a bare host name and adds the missing scheme.
  view_->setUrl(QUrl::fromUserInput(url));
}

// ---- TFSendMsg ----

TFSendMsg::TFSendMsg(OfficeUi& ui, QWidget* parent) : QDialog(parent), ui_(ui) {
  setWindowTitle(QStringLiteral("消息发送"));
  setWindowFlags(windowFlags() | Qt::WindowStaysOnTopHint);
  auto* g = new QGridLayout(this);
  EDReceiver = new QLineEdit;
  EDReceiver->setReadOnly(true);
  BtnPick = new QToolButton;
  BtnPick->setText("...");
  RBAll = new QRadioButton(QStringLiteral("所有人"));
  RBDept = new QRadioButton(QStringLiteral("部门"));
  RBPerson = new QRadioButton(QStringLiteral("个人"));
  // Checked before the toggled signals are connected, so setMode does not run here; SendMode
  // already starts at 1, which is the mode of this button.
  RBPerson->setChecked(true);
  EDTitle = new QLineEdit;
  BtnSend = new QPushButton(QStringLiteral("发送"));
  BtnFile = new QPushButton(QStringLiteral("附件"));
  LblFile = new QLabel(kNone);
  // A file name containing markup must appear literally, not be rendered by the label.
  LblFile->setTextFormat(Qt::PlainText);
  MemContent = new QPlainTextEdit;
  g->addWidget(new QLabel(QStringLiteral("接收者")), 0, 0);
  auto* recv = new QHBoxLayout;
  recv->addWidget(EDReceiver, 1);
  recv->addWidget(BtnPick);
  g->addLayout(recv, 0, 1);
  auto* modes = new QHBoxLayout;
  modes->addWidget(RBAll);
  modes->addWidget(RBDept);
  modes->addWidget(RBPerson);
  modes->addStretch(1);
  g->addLayout(modes, 1, 1);
  g->addWidget(new QLabel(QStringLiteral("主题")), 2, 0);
  g->addWidget(EDTitle, 2, 1);
  g->addWidget(MemContent, 3, 0, 1, 2);
  auto* bottom = new QHBoxLayout;
  bottom->addWidget(new QLabel(QStringLiteral("附件名")));
  bottom->addWidget(LblFile, 1);
  bottom->addWidget(BtnFile);
  bottom->addWidget(BtnSend);
  g->addLayout(bottom, 4, 0, 1, 2);
  g->setColumnStretch(1, 1);
  resize(480, 360);

  // Only what the server accepts: no sending without SendID, "所有人" only with SendID 3.
  const TEmployeeInfo* me = ui_.office().me();
  const int sendId = me ? me->SendID : 0;
  BtnSend->setVisible(sendId != 0);
  RBAll->setVisible(sendId == 3);
  // Changing the choice emits toggled twice, once for the button going off and once for the one
  // going on; only the latter sets the mode.
  connect(RBAll, &QRadioButton::toggled, this, [this](bool on) { if (on) setMode(0); });
  connect(RBDept, &QRadioButton::toggled, this, [this](bool on) { if (on) setMode(3); });
  connect(RBPerson, &QRadioButton::toggled, this, [this](bool on) { if (on) setMode(1); });
  connect(BtnPick, &QToolButton::clicked, this, &TFSendMsg::PickClick);
  connect(BtnSend, &QPushButton::clicked, this, &TFSendMsg::SendClick);
  connect(BtnFile, &QPushButton::clicked, this, &TFSendMsg::FileClick);
}

void TFSendMsg::setMode(int mode) {
  // Setting the same mode again keeps the chosen targets. Switching from persons (1) to
  // departments (3) empties them, since a user id would otherwise be sent as a department id.
  if (mode != SendMode) {
    // Targets of one kind mean nothing in another.
    SendTargets.clear();
    EDReceiver->clear();
  }
  SendMode = mode;
  // Mode 0 addresses everybody and needs no targets, so there is nothing to pick.
  BtnPick->setEnabled(mode != 0);
}

void TFSendMsg::setRecipient(std::int32_t userId, const QString& receiverText) {
  // Comes first: if another mode was checked, this triggers setMode(1), which clears targets and
  // receiver text. Filling them before would lose them. If the button was already checked no
  // signal fires, and the assignments below replace the old recipient.
  RBPerson->setChecked(true);
  SendMode = 1;
  SendTargets = {userId};
  EDReceiver->setText(receiverText);
}

void TFSendMsg::PickClick() {
  if (!ui_.picker()) return;
  // Stays disabled until the picker answers, which prevents a second pick from being opened by
  // this button meanwhile.
  BtnPick->setEnabled(false);
  const TEmployeeInfo* me = ui_.office().me();
  // The answer may come after this window is gone; the guarded pointer turns null then and the
  // callback does nothing.
  QPointer<TFSendMsg> self(this);
  ui_.picker()->pick(this, me ? me->SendID : 0, SendMode, [self](bool ok, const std::vector<PickedNode>& nodes) {
    if (!self) return;
    self->BtnPick->setEnabled(true);
    // Cancelling keeps the earlier targets and their names.
    if (!ok) return;
    self->SendTargets.clear();
    QStringList names;
    const bool depts = self->SendMode == 3;
    for (const PickedNode& n : nodes) {
      // Only nodes of the kind the mode addresses count. In mode 3, ticked department 5, account 9
      // and department 7 give the targets 5 and 7.
      if (n.dept != depts) continue;
      // Tested before adding, so exactly kMaxRoom targets are kept. The next matching node brings
      // the refusal and ends the loop, and the names shown still match the targets.
      if (self->SendTargets.size() == kMaxRoom) {
        const QString limit = depts ? QStringLiteral("部门最多不能超16个") : QStringLiteral("人数最多不能超16人");
        self->ui_.refuse(self, QStringLiteral("人数最多不能超16人"), limit);
        break;
      }
      self->SendTargets.push_back(n.id);
      names << n.text;
    }
    self->EDReceiver->setText(names.join(","));
  });
}

void TFSendMsg::FileClick() {
  // Filled through locals, so a refused or cancelled upload leaves the previous attachment in
  // place. True means only that the upload has started, which is why SendClick checks for a
  // running transfer.
  QString trueName, ftpName;
  if (!ui_.UploadAttachment(this, "m", &trueName, &ftpName)) return;
  AttachTrueName = trueName;
  AttachFtpName = ftpName;
  LblFile->setText(trueName);
}

void TFSendMsg::SendClick() {
  if (EDTitle->text().isEmpty()) {
    ui_.refuse(this, QStringLiteral("请输入主题!"), QStringLiteral("请输入主题!"));
    return;
  }
  // The attachment names are set when the upload starts; sending now could announce a file that is
  // not yet complete on the server.
  if (ui_.office().ftp().busy()) {
    ui_.refuse(this, QStringLiteral("正在上传中，请稍后..."), QStringLiteral("正在上传中，请稍后..."));
    return;
  }
  // Mode 0 passes with no receiver. The other modes need both the visible text and the ids,
  // because only the ids are handed to sendSysMsg.
  if (SendMode != 0 && (EDReceiver->text().isEmpty() || SendTargets.empty())) {
    ui_.refuse(this, QStringLiteral("接收者不能为空!!"), QStringLiteral("接收者不能为空!"));
    return;
  }
  const TEmployeeInfo* me = ui_.office().me();
  TSysMsg m;
  // Each text is cut to its own limit before it goes into the record: 100 for the title, 255 for
  // the body.
  m.Title = fitGbk(EDTitle->text().toStdString(), 100);
  m.FromName = me ? fitGbk(me->UserName, 10) : std::string();
  m.Content = fitGbk(MemContent->toPlainText().toStdString(), 255);
  m.SendDate = nowDateTime();
  m.Mode = SendMode;
  m.TrueFileName = fitGbk(AttachTrueName.toStdString(), 30);
  m.FileName = fitGbk(AttachFtpName.toStdString(), 25);
  m.IsRead = 0;
  m.PlanID = 0;
  ui_.office().sendSysMsg(m, SendTargets);
  // Stops a second click from sending the notice again during the 100 ms before the window closes.
  BtnSend->setEnabled(false);
  QTimer::singleShot(100, this, &QDialog::close);
}

// ---- TFSysInfo ----

TFSysInfo::TFSysInfo(OfficeUi& ui, QWidget* parent) : QDialog(parent), ui_(ui) {
  setWindowTitle(QStringLiteral("服务器公告消息"));
  setWindowFlags(windowFlags() | Qt::WindowStaysOnTopHint);
  auto* v = new QVBoxLayout(this);
  auto* who = new QHBoxLayout;
  EDCode = new QLineEdit;
  EDName = new QLineEdit;
  for (QLineEdit* e : {EDCode, EDName}) e->setReadOnly(true);
  who->addWidget(new QLabel(QStringLiteral("帐号")));
  who->addWidget(EDCode, 1);
  who->addWidget(new QLabel(QStringLiteral("名称")));
  who->addWidget(EDName, 1);
  v->addLayout(who);
  GBTitle = new QGroupBox(QStringLiteral("主题:"));
  auto* gv = new QVBoxLayout(GBTitle);
  Body = new QTextBrowser;
  Body->setOpenLinks(false);
  gv->addWidget(Body);
  auto* file = new QHBoxLayout;
  file->addWidget(new QLabel(QStringLiteral("附件")));
  LblFile = new QLabel;
  LblFile->setTextFormat(Qt::PlainText);
  LblFile->setCursor(Qt::PointingHandCursor);
  LblFile->setStyleSheet(QStringLiteral("QLabel{color:#1a57c4;text-decoration:underline}"));
  file->addWidget(LblFile, 1);
  gv->addLayout(file);
  v->addWidget(GBTitle, 1);
  auto* buttons = new QHBoxLayout;
  BtnTask = new QPushButton(QStringLiteral("查看任务(&V)"));
  BtnBack = new QPushButton(QStringLiteral("返回(&D)"));
  BtnNext = new QPushButton(QStringLiteral(">"));
  BtnAll = new QPushButton(QStringLiteral("全部(&A)"));
  BtnReply = new QPushButton(QStringLiteral("回复(&R)"));
  buttons->addWidget(BtnTask);
  buttons->addStretch(1);
  for (QPushButton* b : {BtnAll, BtnReply, BtnNext, BtnBack}) buttons->addWidget(b);
  BtnNext->setFixedWidth(36);
  v->addLayout(buttons);
  resize(460, 360);
  connect(BtnBack, &QPushButton::clicked, this, &QDialog::close);
  connect(BtnNext, &QPushButton::clicked, this, &TFSysInfo::NextClick);
  connect(BtnAll, &QPushButton::clicked, &ui_, &OfficeUi::showNoticeLog);
  connect(BtnReply, &QPushButton::clicked, this, &TFSysInfo::ReplyClick);
  // QLabel has no clicked signal, so a filter watches for the mouse release. It returns false to
  // let the label handle the event too, and belongs to the label, so both end together.
  struct Click : QObject {
    TFSysInfo* w;
    bool eventFilter(QObject*, QEvent* e) override {
      if (e->type() == QEvent::MouseButtonRelease) w->LabelClick();
      return false;
    }
  };
  auto* c = new Click;
  c->w = this;
  c->setParent(LblFile);
  LblFile->installEventFilter(c);
}

void TFSysInfo::fill(const TSysMsg& m) {
  // Kept because ReplyClick and LabelClick work on the notice on show, which may already have left
  // the list.
  shown_ = m;
  EDCode->setText(QString::fromStdString(m.FromName));
  EDName->setText(QString::fromStdString(m.FromName));
  // The prefix takes 3 of the 105 characters, leaving 102 for the title.
  GBTitle->setTitle((QStringLiteral("主题:") + QString::fromStdString(m.Title)).left(105));
  // A notice's body is HTML and shown as such.
  Body->setHtml(QString::fromStdString(m.Content));
  LblFile->setText(QString::fromStdString(m.TrueFileName));
  // SendClick sends PlanID 0, so this button appears only for notices that carry a plan.
  BtnTask->setVisible(m.PlanID > 0);
}

void TFSysInfo::showNotice(const TSysMsg& m) {
  CurrentNoticeID = m.ID;
  // The notice is still in the list here; NextClick or closeEvent takes it out.
  CurrentDequeued = false;
  fill(m);
}

void TFSysInfo::NextClick() {
  auto& list = ui_.office().receivedNotices();
  const QString none = QStringLiteral("没有新的公告");
  // These texts stand when nothing is left; otherwise they are overwritten below.
  BtnNext->setToolTip(none);
  GBTitle->setTitle(none);
  // A notice from showNotice is still queued and must go first, or it would be shown twice. With
  // 7, 8, 9 queued and 7 on show, 7 is dropped, the count reads 2, 8 is shown and removed, and 9
  // remains.
  if (!list.empty() && list.front().ID == CurrentNoticeID) list.pop_front();
  if (!list.empty()) {
    // Counted before the removal, so the notice about to be shown is included.
    const QString count = QStringLiteral("共有新的公告%1条").arg(list.size());
    // A copy, because pop_front destroys the element that fill still needs.
    const TSysMsg m = list.front();
    list.pop_front();
    fill(m);
    BtnNext->setToolTip(count);
    // Must follow fill, which puts the notice's subject in the same title.
    GBTitle->setTitle(count);
    CurrentNoticeID = m.ID;
    CurrentDequeued = true;
  }
}

void TFSysInfo::ReplyClick() {
  // By the sender's account, not by comparing the display name with login names.
  const TEmployeeInfo* sender = ui_.office().noticeSender(shown_);
  if (!sender) {
    ui_.refuse(this, QStringLiteral("找不到发送者!"), QStringLiteral("找不到发送者!"));
    return;
  }
  ui_.sendMessageTo(sender->UserID, QString::fromStdString(sender->UserCode));
}

void TFSysInfo::LabelClick() {
  // Both names are needed: one finds the file on the server, the other is proposed for saving.
  if (shown_.FileName.empty() || shown_.TrueFileName.empty()) return;
  ui_.DownloadAttachment(this, QString::fromStdString(shown_.FileName), QString::fromStdString(shown_.TrueFileName));
}

void TFSysInfo::closeEvent(QCloseEvent* e) {
  auto& list = ui_.office().receivedNotices();
  // Closing counts as having read the notice. One taken by NextClick has already left the list,
  // and setting the flag keeps a repeated close from removing another.
  if (!list.empty() && !CurrentDequeued) {
    list.pop_front();
    CurrentDequeued = true;
  }
  QDialog::closeEvent(e);
}

// ---- TplacardFrm ----

TplacardFrm::TplacardFrm(OfficeUi& ui, QWidget* parent) : QDialog(parent), ui_(ui) {
  setWindowTitle(QStringLiteral("消息管理"));
  setWindowFlags(windowFlags() | Qt::WindowStaysOnTopHint);
  auto* v = new QVBoxLayout(this);
  BtnTools = new QToolButton;
  BtnTools->setText(QStringLiteral("操作"));
  BtnTools->setPopupMode(QToolButton::InstantPopup);
  auto* menu = new QMenu(BtnTools);
  Browser = new QTextBrowser;
  Browser->setOpenLinks(false);
  menu->addAction(QStringLiteral("复制"), Browser, &QTextBrowser::copy);
  menu->addAction(QStringLiteral("查找"), this, [this] {
    // Cancelling gives an empty string. The search starts at the text cursor, so repeating the
    // same words moves on to the next match.
    const QString t = QInputDialog::getText(this, QStringLiteral("查找"), QStringLiteral("查找内容:"));
    if (!t.isEmpty()) Browser->find(t);
  });
  menu->addAction(QStringLiteral("打印"), this, [this] {
    QPrinter printer;
    QPrintDialog d(&printer, this);
    if (d.exec() == QDialog::Accepted) Browser->print(&printer);
  });
  menu->addAction(QStringLiteral("清空"), this, &TplacardFrm::ClearClick);
  BtnTools->setMenu(menu);
  auto* top = new QHBoxLayout;
  top->addWidget(BtnTools);
  top->addStretch(1);
  v->addLayout(top);
  v->addWidget(Browser, 1);
  connect(Browser, &QTextBrowser::anchorClicked, this, &TplacardFrm::linkClicked);
  resize(560, 440);
}

bool TplacardFrm::load() {
  // Does nothing when the folder already exists.
  QDir().mkdir(ui_.office().folders().MsgDir);
  const QString path = noticeLogPath(ui_.office().folders().MsgDir, ui_.office().loginName());
  if (!QFile::exists(path)) {
    ui_.notify(QStringLiteral("提示"), QStringLiteral("没有找到任何公告记录！"), false);
    // Deferred to the event loop, so the caller gets the false result before the window closes.
    QTimer::singleShot(0, this, &QDialog::close);
    return false;
  }
  Browser->setHtml(noticeLogHtml(readNoticeLog(path)));
  return true;
}

void TplacardFrm::ClearClick() {
  if (!ui_.confirm(this, QStringLiteral("确定要删除与  的对话公告记录吗？"))) return;
  const QString path = noticeLogPath(ui_.office().folders().MsgDir, ui_.office().loginName());
  // Also fails when the file no longer exists; the window then stays open with its text.
  if (!QFile::remove(path)) {
    ui_.notify(QStringLiteral("错误"), QStringLiteral("未能删除公告记录！"), true);
    return;
  }
  // Hidden first, so the deleted log is not on screen behind the message.
  hide();
  ui_.notify(QStringLiteral("提示"), QStringLiteral("公告记录已被删除！"), false);
  close();
}

void TplacardFrm::linkClicked(const QUrl& url) {
  QString ftpName, proposed;
  // Links that are not attachment links are ignored; the browser does not follow them itself, so
  // the log stays on show.
  if (!parseAttachmentLink(url.toString(), &ftpName, &proposed)) return;
  if (!ftpName.isEmpty()) ui_.DownloadAttachment(this, ftpName, proposed);
}

}  // namespace mirelo::client

/*
 * Builds the windows for the notice board, work logs and their query, and joins them to
 * OfficeServices. Requests go from a form or list to the service; answers come back as signals, on
 * which the lists refill themselves and OfficeUi opens a new window. An edit form holds its own
 * copy of the record, copies the fields into it on OK, cuts texts to the record's byte limits,
 * sends it and closes by a short timer. OfficeUi remembers the windows it has shown so that the
 * end of a login can close them. The forms keep a reference to OfficeUi, so it must outlive them.
 */
#include "client/office/ui/office_forms.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QDir>
#include <QGuiApplication>
#include <QCloseEvent>
#include <QDateEdit>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTextBrowser>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include "client/office/office_text.h"
#include "client/office/work_export.h"
#include "protocol/text.h"

namespace mirelo::client {
namespace {

// Label text for an item without an attachment. It is display only: whether there is a file to
// load is decided by the names in the record.
const QString kNone = QStringLiteral("无");
const QString kErrorTitle = QStringLiteral("错误");

QLabel* fileLabel() {
  auto* l = new QLabel(kNone);
  l->setToolTip(QStringLiteral("双击下载"));
  l->setCursor(Qt::PointingHandCursor);
  l->setStyleSheet(QStringLiteral("QLabel{color:#1a57c4;text-decoration:underline}"));
  // The text is a file name that may come from another user. As plain text, markup in it is shown
  // literally and not rendered.
  l->setTextFormat(Qt::PlainText);
  return l;
}

// A click on the label (the old label acted on a single click).
void onClick(QLabel* l, std::function<void()> f) {
  // Has no signals or slots, so it needs no Q_OBJECT and can stay local to the function.
  struct Filter : QObject {
    std::function<void()> f;
    bool eventFilter(QObject*, QEvent* e) override {
      if (e->type() == QEvent::MouseButtonRelease) f();
      // Returning false lets the label handle the event as usual.
      return false;
    }
  };
  auto* filter = new Filter;
  filter->f = std::move(f);
  // The label owns the filter, so both go away together.
  filter->setParent(l);
  l->installEventFilter(filter);
}

// Keeps a memo within the bytes its record field carries (GBK).
void limitBytes(QPlainTextEdit* e, std::size_t bytes) {
  // Measures the text in GBK, not in characters or UTF-8. A common Chinese character takes two
  // bytes there, so with a limit of 255 bytes 127 of them (254 bytes) pass, and the 128th (256
  // bytes) causes a cut.
  QObject::connect(e, &QPlainTextEdit::textChanged, e, [e, bytes] {
    const std::string t = e->toPlainText().toStdString();
    if (utf8ToGbk(t).size() <= bytes) return;
    const QString cut = QString::fromStdString(fitGbk(t, bytes));
    // setPlainText emits textChanged again; without the blocker this handler would call itself.
    QSignalBlocker block(e);
    e->setPlainText(cut);
    // setPlainText puts the cursor at the start. It is moved to the end so that typing continues
    // there, even if the edit was in the middle.
    QTextCursor c = e->textCursor();
    c.movePosition(QTextCursor::End);
    e->setTextCursor(c);
  });
}

// Scope of the picker for an account: 3 everybody, 2 own department and below, else own only.
bool deptInScope(const Directory& d, std::int32_t deptId, int scope, std::int32_t ownDept) {
  // Scope 2 climbs from the department through its parents until it meets the account's own. With
  // own department 2, and 7 below 5 below 2, the walk is 7, 5, 2 and the answer is yes.
  if (scope >= 3) return true;
  if (scope == 2) {
    // Parent 0 ends the climb. The guard stops after 64 steps, so parent links that form a circle
    // cannot hang the program.
    for (std::int32_t cur = deptId, guard = 0; cur != 0 && guard < 64; ++guard) {
      if (cur == ownDept) return true;
      auto it = std::find_if(d.depts().begin(), d.depts().end(), [&](const TDeptInfo& x) { return x.DeptID == cur; });
      // A department missing from the directory breaks the chain and counts as out of scope.
      if (it == d.depts().end()) break;
      cur = it->PID;
    }
    return false;
  }
  return deptId == ownDept;
}

}  // namespace

// ---- DirectoryPicker ----

void DirectoryPicker::pick(QWidget* parent, int scope, int mode,
                           std::function<void(bool, const std::vector<PickedNode>&)> done) {
  // Returns at once; the choice reaches the caller later through done, when OK or Cancel is
  // pressed. The caller must therefore check in its callback that it still exists.
  auto* dlg = new QDialog(parent);
  dlg->setAttribute(Qt::WA_DeleteOnClose);
  dlg->setWindowTitle(QStringLiteral("选择接收者"));
  dlg->setWindowModality(Qt::ApplicationModal);
  auto* v = new QVBoxLayout(dlg);
  auto* tree = new QTreeWidget;
  tree->setHeaderHidden(true);
  v->addWidget(tree);
  auto* box = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
  v->addWidget(box);
  const TEmployeeInfo* me = directory_.MyAccount();
  // Without an account the own department is 0.
  const std::int32_t ownDept = me ? me->DeptID : 0;
  std::map<std::int32_t, QTreeWidgetItem*> nodes;
  // First pass: a node for each department. Linking waits for the second pass because a child may
  // come before its parent in the directory's list.
  for (const TDeptInfo& d : directory_.depts()) {
    auto* n = new QTreeWidgetItem({QString::fromStdString(d.DeptName)});
    n->setData(0, Qt::UserRole, d.DeptID);
    // The second role tells departments from persons. Their IDs can be equal, so the ID alone
    // would not say what was picked.
    n->setData(0, Qt::UserRole + 1, true);
    // An item gets a check box only when a check state is set. Departments out of scope stay in
    // the tree for its structure but cannot be ticked.
    if (mode == 3 && deptInScope(directory_, d.DeptID, scope, ownDept)) n->setCheckState(0, Qt::Unchecked);
    nodes[d.DeptID] = n;
  }
  for (const TDeptInfo& d : directory_.depts()) {
    auto parentIt = nodes.find(d.PID);
    // A department whose parent is unknown, or that names itself as parent, becomes a top-level
    // node and so stays visible.
    if (parentIt != nodes.end() && d.PID != d.DeptID)
      parentIt->second->addChild(nodes[d.DeptID]);
    else
      tree->addTopLevelItem(nodes[d.DeptID]);
  }
  // Mode 3 picks departments; in the other modes the check boxes are on the persons.
  if (mode != 3)
    for (const TEmployeeInfo& e : directory_.accounts()) {
      if (!deptInScope(directory_, e.DeptID, scope, ownDept)) continue;
      auto it = nodes.find(e.DeptID);
      // An account whose department has no node has no place in the tree and is left out.
      if (it == nodes.end()) continue;
      auto* n = new QTreeWidgetItem({QString::fromStdString(e.UserName)});
      n->setData(0, Qt::UserRole, e.UserID);
      n->setData(0, Qt::UserRole + 1, false);
      n->setCheckState(0, Qt::Unchecked);
      it->second->addChild(n);
    }
  tree->expandAll();
  QObject::connect(box, &QDialogButtonBox::accepted, dlg, [dlg, tree, done] {
    std::vector<PickedNode> picked;
    for (QTreeWidgetItemIterator it(tree, QTreeWidgetItemIterator::Checked); *it; ++it)
      picked.push_back({(*it)->data(0, Qt::UserRole + 1).toBool(), (*it)->data(0, Qt::UserRole).toInt(), (*it)->text(0)});
    // The picks were copied out of the tree, so the caller's list does not depend on the dialog
    // that closes next.
    done(true, picked);
    dlg->accept();
  });
  QObject::connect(box, &QDialogButtonBox::rejected, dlg, [dlg, done] {
    done(false, {});
    dlg->reject();
  });
  dlg->resize(300, 420);
  dlg->show();
}

// ---- lists ----

BoardList::BoardList(OfficeServices& office, QWidget* parent) : QListWidget(parent), office_(office) {
  setObjectName("stBoard");
  connect(&office_, &OfficeServices::boardChanged, this, &BoardList::refill);
  // A double click only asks for the entry. The window opens later, when OfficeServices emits
  // boardOpened.
  connect(this, &QListWidget::itemDoubleClicked, this,
          [this](QListWidgetItem* it) { office_.requestBoard(it->data(Qt::UserRole).toInt()); });
  // Shows what the service already holds; later changes come through boardChanged.
  refill();
}

void BoardList::refill() {
  // Deletes the old items, so an item pointer must not be kept across a refill. The ID stored on
  // the row is what identifies an entry.
  clear();
  for (const TBoardInfo& b : office_.boardItems()) {
    auto* it = new QListWidgetItem(boardEntryText(b), this);
    it->setData(Qt::UserRole, b.ID);
  }
}

// Works like BoardList: workChanged refills the list, and a double click requests the item, which
// workOpened then shows.
WorkList::WorkList(OfficeServices& office, QWidget* parent) : QListWidget(parent), office_(office) {
  setObjectName("tvWork");
  connect(&office_, &OfficeServices::workChanged, this, &WorkList::refill);
  connect(this, &QListWidget::itemDoubleClicked, this,
          [this](QListWidgetItem* it) { office_.requestWork(it->data(Qt::UserRole).toInt()); });
  refill();
}

void WorkList::refill() {
  clear();
  for (const TWorkInfo& w : office_.workItems()) {
    auto* it = new QListWidgetItem(workEntryText(w), this);
    it->setData(Qt::UserRole, w.WorkID);
  }
}

// ---- OfficeUi ----

OfficeUi::OfficeUi(OfficeServices& office, QWidget* mainWindow, RecipientPicker* picker)
    : QObject(mainWindow), office_(office), main_(mainWindow), picker_(picker) {
  // The end of a login closes what its windows show (notices, the board, work logs): the next
  // account on this client must not find them.
  connect(&office_, &OfficeServices::receivedNoticesCleared, this, [this] {
    // The list is moved out before closing, so a window shown while another closes is added to
    // opened_ without disturbing this loop. The pointers turn null for windows already deleted.
    const auto open = std::move(opened_);
    opened_.clear();
    for (const QPointer<QWidget>& w : open)
      if (w) w->close();
  });
  // These dialogs, notify and confirm are replaceable function members, so a caller can swap the
  // blocking boxes for its own answers.
  dialogs.chooseUpload = [](QWidget* w) { return QFileDialog::getOpenFileName(w, QStringLiteral("附件")); };
  dialogs.chooseSave = [](QWidget* w, const QString& proposed) {
    // The file dialog's own overwrite question is switched off because askOverwrite offers a third
    // choice, resuming the download.
    return QFileDialog::getSaveFileName(w, QStringLiteral("保存附件"), proposed, {}, nullptr,
                                        QFileDialog::DontConfirmOverwrite);
  };
  dialogs.askOverwrite = [](QWidget* w, const QString&) {
    return static_cast<int>(QMessageBox::question(w, QStringLiteral("确认"), QStringLiteral("已经存在了，是否覆盖?"),
                                                  QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel));
  };
  notify = [this](const QString& caption, const QString& text, bool error) {
    QMessageBox box(error ? QMessageBox::Critical : QMessageBox::Information, caption, text, QMessageBox::Ok, main_);
    box.exec();
  };
  confirm = [](QWidget* w, const QString& text) {
    return QMessageBox::question(w, QStringLiteral("确认删除"), text, QMessageBox::Ok | QMessageBox::Cancel) ==
           QMessageBox::Ok;
  };
  // The lambda looks up notify when the message arrives, so a replacement set after construction
  // takes effect.
  connect(&office_, &OfficeServices::message, this,
          [this](const QString& c, const QString& t, bool e) { notify(c, t, e); });
  // A refusal is told twice, as a balloon and through notify.
  connect(&office_, &OfficeServices::refused, this, [this](const QString& t) {
    emit office_.balloon(kErrorTitle, t, 10, true);
    notify(kErrorTitle, t, true);
  });
  // Windows opened by the server's answers live on their own.
  connect(&office_, &OfficeServices::boardOpened, this, [this](const TBoardData& b) {
    auto* f = new TFBoard(*this, b);
    f->setAttribute(Qt::WA_DeleteOnClose);
    show(f, false);
  });
  connect(&office_, &OfficeServices::workOpened, this, [this](const TWorkData& w) {
    auto* f = new TFWork(*this, w, true, main_);
    f->setAttribute(Qt::WA_DeleteOnClose);
    show(f, false);
  });
  connect(&office_, &OfficeServices::workQueryReady, this, [this](WorkRows rows) {
    auto* f = new TFWorkPint(*this, std::move(rows));
    f->setAttribute(Qt::WA_DeleteOnClose);
    show(f, false);
  });
}

template <class W>
W* OfficeUi::show(W* w, bool modal) {
  // Modality must be set before show(); Qt does not apply it to a window that is already visible.
  if (modal) w->setWindowModality(Qt::ApplicationModal);
  lastWindow = w;
  // Drops the entries of windows deleted meanwhile, so the list does not grow with each window
  // opened.
  std::erase_if(opened_, [](const QPointer<QWidget>& p) { return p.isNull(); });
  opened_.emplace_back(w);
  w->show();
  return w;
}

// Without an account nothing may be posted; otherwise a BoardID above 0 gives the right.
// canSendNotices applies the same rule to SendID.
bool OfficeUi::canPostBoard() const {
  const TEmployeeInfo* me = office_.me();
  return me && me->BoardID > 0;
}

bool OfficeUi::canSendNotices() const {
  const TEmployeeInfo* me = office_.me();
  return me && me->SendID > 0;
}

// Tells a refusal without a blocking box: the window's title becomes the message and a balloon
// repeats it. The window may be null, in which case the balloon alone appears.
void OfficeUi::refuse(QWidget* w, const QString& caption, const QString& balloonText) {
  if (w) w->setWindowTitle(caption);
  emit office_.balloon(kErrorTitle, balloonText, 10, true);
}

// Checks for a refusal first, then connects if needed, asks for the file and uploads it. The two
// names are written only on success, so after false the caller's record must stay as it was.
bool OfficeUi::UploadAttachment(QWidget* caller, const QString& prefix, QString* trueName, QString* ftpName) {
  const QString why = office_.attachmentRefusal();
  if (!why.isEmpty()) {
    refuse(caller, why, why);
    return false;
  }
  if (!office_.ftp().connected()) office_.ftp().ConnectFtp();
  const QString name = attachmentFtpName(prefix, QDateTime::currentDateTime());
  const QString path = dialogs.chooseUpload(caller);
  // An empty path means that the file dialog was cancelled.
  if (path.isEmpty()) return false;
  if (!office_.uploadAttachment(path, name)) return false;
  *trueName = attachmentShownName(path);
  *ftpName = name;
  return true;
}

void OfficeUi::DownloadAttachment(QWidget* caller, const QString& ftpName, const QString& proposed) {
  const QString why = office_.attachmentRefusal();
  if (!why.isEmpty()) {
    refuse(caller, why, why);
    return;
  }
  if (!office_.ftp().connected()) office_.ftp().ConnectFtp();
  // Only the name is proposed: a name from the network never picks the folder.
  const QString path = dialogs.chooseSave(caller, QFileInfo(proposed).fileName());
  if (path.isEmpty()) return;
  // Yes overwrites the file (resume false), No continues it (resume true), and Cancel stops before
  // anything is loaded. A file that does not exist yet starts with resume false.
  bool resume = false;
  if (QFileInfo::exists(path)) {
    const int answer = dialogs.askOverwrite(caller, path);
    if (answer == QMessageBox::Cancel) return;
    resume = answer == QMessageBox::No;
  }
  office_.downloadAttachment(ftpName, path, resume);
}

void OfficeUi::newBoard() {
  // Checks the right here as well, so a caller that did not disable its button opens nothing.
  if (!canPostBoard()) return;
  TBoardData b;
  // The form shows HintDate for a new entry too, so it needs a value; it starts as today.
  b.HintDate = nowDateTime();
  auto* f = new TFBoard(*this, b, main_);
  f->setAttribute(Qt::WA_DeleteOnClose);
  show(f, true);
}

void OfficeUi::newWork() {
  auto* f = new TFWork(*this, TWorkData{}, false, main_);
  f->setAttribute(Qt::WA_DeleteOnClose);
  show(f, true);
}

void OfficeUi::workQuery() {
  auto* f = new TFWorkQuery(*this, main_);
  f->setAttribute(Qt::WA_DeleteOnClose);
  show(f, true);
}

void OfficeUi::sendMessage() {
  auto* f = new TFSendMsg(*this, main_);
  f->setAttribute(Qt::WA_DeleteOnClose);
  show(f, true);
}

void OfficeUi::sendMessageTo(std::int32_t userId, const QString& receiver) {
  auto* f = new TFSendMsg(*this, main_);
  f->setAttribute(Qt::WA_DeleteOnClose);
  // The recipient is set before the form is shown, so it appears already filled in.
  f->setRecipient(userId, receiver);
  show(f, true);
}

void OfficeUi::showNoticeLog() {
  auto* f = new TplacardFrm(*this, main_);
  f->setAttribute(Qt::WA_DeleteOnClose);
  if (f->load()) show(f, false);
}

void OfficeUi::showNotices() {
  // front() on an empty list would be undefined behaviour, so without notices no window is made.
  if (office_.receivedNotices().empty()) return;
  auto* f = new TFSysInfo(*this, main_);
  f->setAttribute(Qt::WA_DeleteOnClose);
  f->showNotice(office_.receivedNotices().front());
  show(f, false);
}

// ---- TFBoard ----

TFBoard::TFBoard(OfficeUi& ui, const TBoardData& b, QWidget* parent) : QDialog(parent), ui_(ui), b_(b) {
  setWindowTitle(QStringLiteral("公告板发送"));
  // With CustomizeWindowHint just the listed parts remain: a title bar without a close button, on
  // a window that stays on top.
  setWindowFlags(Qt::Dialog | Qt::WindowStaysOnTopHint | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
  auto* g = new QGridLayout(this);
  EDWho = new QLineEdit;
  EDWho->setReadOnly(true);
  // The name is not typed here; it is set from the picker.
  EDWho->setEnabled(false);
  BtnWho = new QToolButton;
  BtnWho->setText("...");
  EDTitle = new QLineEdit(" ");
  MemContent = new QPlainTextEdit;
  // The same limit as in OkClick, so the text the user sees is the text that is sent.
  limitBytes(MemContent, TBoardData::kContentCapacity - 1);
  DTHint = new QDateEdit;
  DTHint->setCalendarPopup(true);
  DTHint->setDisplayFormat("yyyy-MM-dd");
  LblFile = fileLabel();
  BtnFile = new QPushButton(QStringLiteral("附件"));
  BtnDelete = new QPushButton(QStringLiteral("删除"));
  BtnOk = new QPushButton(QStringLiteral("确定"));
  auto* who = new QHBoxLayout;
  who->addWidget(EDWho, 1);
  who->addWidget(BtnWho);
  g->addWidget(new QLabel(QStringLiteral("责任人")), 0, 0);
  g->addLayout(who, 0, 1);
  g->addWidget(new QLabel(QStringLiteral("提示日期")), 0, 2);
  g->addWidget(DTHint, 0, 3);
  g->addWidget(new QLabel(QStringLiteral("标题")), 1, 0);
  g->addWidget(EDTitle, 1, 1, 1, 3);
  g->addWidget(new QLabel(QStringLiteral("内容")), 2, 0, Qt::AlignTop);
  g->addWidget(MemContent, 2, 1, 1, 3);
  auto* bottom = new QHBoxLayout;
  bottom->addWidget(new QLabel(QStringLiteral("附件名")));
  bottom->addWidget(LblFile, 1);
  bottom->addWidget(BtnFile);
  bottom->addWidget(BtnDelete);
  bottom->addWidget(BtnOk);
  g->addLayout(bottom, 3, 0, 1, 4);
  g->setColumnStretch(1, 1);
  resize(520, 380);

  const TEmployeeInfo* me = ui_.office().me();
  // A nonzero ID means an existing entry: its fields are shown, and the buttons that change it are
  // hidden from anyone but its author. No account counts as not being the author.
  if (b_.ID != 0) {
    EDWho->setText(QString::fromStdString(b_.WhoName));
    EDTitle->setText(QString::fromStdString(b_.Title));
    MemContent->setPlainText(QString::fromStdString(b_.Content));
    DTHint->setDate(toQDate(b_.HintDate));
    LblFile->setText(b_.TrueFileName.empty() ? kNone : QString::fromStdString(b_.TrueFileName));
    if (!me || me->UserID != b_.FromID) {
      BtnOk->hide();
      BtnDelete->hide();
      BtnFile->hide();
    }
  } else {
    b_.TrueFileName.clear();
    b_.FileName.clear();
    DTHint->setDate(toQDate(b_.HintDate));
  }
  // Must follow the hiding above: it gives level 3 the delete button back on other people's
  // entries.
  if (me && me->LevelID == 3) BtnDelete->show();
  if (b_.ID != 0 && (!me || me->UserID != b_.FromID)) BtnWho->setEnabled(false);

  connect(BtnOk, &QPushButton::clicked, this, &TFBoard::OkClick);
  connect(BtnDelete, &QPushButton::clicked, this, &TFBoard::DeleteClick);
  connect(BtnFile, &QPushButton::clicked, this, &TFBoard::FileClick);
  connect(BtnWho, &QToolButton::clicked, this, &TFBoard::WhoClick);
  onClick(LblFile, [this] { LabelClick(); });
}

void TFBoard::WhoClick() {
  if (!ui_.picker()) return;
  BtnWho->setEnabled(false);
  const TEmployeeInfo* me = ui_.office().me();
  // The account's level serves as the picker's scope, with 1 as the least and as the value without
  // an account.
  const int scope = me && me->LevelID > 0 ? me->LevelID : 1;
  // The picker answers later, when this form may be closed and deleted; the guarded pointer turns
  // null then.
  QPointer<TFBoard> self(this);
  ui_.picker()->pick(this, scope, 0, [self](bool ok, const std::vector<PickedNode>& nodes) {
    if (!self) return;
    self->BtnWho->setEnabled(true);
    if (!ok) return;
    // Takes the first person and skips departments. If no person was ticked, the name stays as it
    // was.
    for (const PickedNode& n : nodes)
      if (!n.dept) {
        self->EDWho->setText(n.text);
        break;
      }
  });
}

void TFBoard::OkClick() {
  // isEmpty() counts a space as text, so the initial " " passes and a cleared field is refused.
  if (EDTitle->text().isEmpty()) {
    EDTitle->setFocus();
    ui_.refuse(this, QStringLiteral("标题不能为空!!"), QStringLiteral("标题不能为空!"));
    return;
  }
  // Blocks a second press, which would send the entry twice before the timer closes the form.
  BtnOk->setEnabled(false);
  const TEmployeeInfo* me = ui_.office().me();
  b_.FromID = me ? me->UserID : 0;
  b_.FromName = me ? fitGbk(me->UserCode, 40) : std::string();
  // The limits are in GBK bytes: 40 bytes hold 20 Chinese characters.
  b_.WhoName = fitGbk(EDWho->text().toStdString(), 40);
  b_.CreateDate = nowDateTime();
  b_.HintDate = fromQDate(DTHint->date());
  b_.Title = fitGbk(EDTitle->text().toStdString(), 100);
  // The memo is held to what the record carries, so the length is that of the text sent.
  b_.Content = fitGbk(MemContent->toPlainText().toStdString(), TBoardData::kContentCapacity - 1);
  b_.ContentLength = kAutoLength;
  b_.TypeID = 0;
  ui_.office().saveBoard(b_);
  // The form closes without waiting for the server's answer. With this as context the timer is
  // dropped if the form is destroyed first.
  QTimer::singleShot(100, this, [this] {
    BtnOk->setEnabled(true);
    close();
  });
}

void TFBoard::DeleteClick() {
  BtnDelete->setEnabled(false);
  b_.TypeID = 0;
  ui_.office().deleteBoard(b_);
  QTimer::singleShot(100, this, [this] {
    BtnDelete->setEnabled(true);
    close();
  });
}

void TFBoard::FileClick() {
  QString trueName, ftpName;
  if (!ui_.UploadAttachment(this, "p", &trueName, &ftpName)) return;
  // Only the form's copy of the record changes here; the entry gets its attachment when OK saves
  // it. The label shows the full name while the record holds at most 30 bytes.
  b_.TrueFileName = fitGbk(trueName.toStdString(), 30);
  b_.FileName = fitGbk(ftpName.toStdString(), 25);
  LblFile->setText(trueName);
}

void TFBoard::LabelClick() {
  // Both names are needed: FileName finds the file on the server and TrueFileName is proposed for
  // saving.
  if (b_.FileName.empty() || b_.TrueFileName.empty()) return;
  ui_.DownloadAttachment(this, QString::fromStdString(b_.FileName), QString::fromStdString(b_.TrueFileName));
}

// ---- TFWork ----

TFWork::TFWork(OfficeUi& ui, const TWorkData& w, bool fromServer, QWidget* parent) : QDialog(parent), ui_(ui), w_(w) {
  setWindowTitle(fromServer ? QString::fromStdString(w.Title) + QStringLiteral("工作日志") : QStringLiteral("工作日志"));
  auto* g = new QGridLayout(this);
  auto* types = new QHBoxLayout;
  RBPublic = new QRadioButton(QStringLiteral("公开"));
  RBPersonal = new QRadioButton(QStringLiteral("个人"));
  RBDept = new QRadioButton(QStringLiteral("本部门"));
  RBUpper = new QRadioButton(QStringLiteral("上级"));
  auto* group = new QButtonGroup(this);
  // The button IDs are the TypeID values themselves, so the checked ID can go straight into the
  // record. They are not consecutive: "上级" is 4.
  const std::pair<QRadioButton*, int> tags[] = {{RBPublic, 0}, {RBPersonal, 1}, {RBDept, 2}, {RBUpper, 4}};
  for (auto [rb, tag] : tags) {
    group->addButton(rb, tag);
    types->addWidget(rb);
  }
  types->addStretch(1);
  // Checked before the signal is connected, so this default does not overwrite the TypeID of the
  // record being shown.
  RBPublic->setChecked(true);
  connect(group, &QButtonGroup::idToggled, this, [this](int id, bool on) {
    // A change emits the signal twice, for the button released and for the one checked; only the
    // latter sets the type.
    if (on) w_.TypeID = id;
  });
  EDTitle = new QLineEdit;
  DTWork = new QDateEdit(QDate::currentDate());
  DTWork->setCalendarPopup(true);
  DTWork->setDisplayFormat("yyyy-MM-dd");
  MemContent = new QPlainTextEdit;
  limitBytes(MemContent, TWorkData::kContentCapacity);
  MemRemark = new QPlainTextEdit;
  MemRemark->setMaximumHeight(60);
  limitBytes(MemRemark, 255);
  LblFile = fileLabel();
  BtnFile = new QPushButton(QStringLiteral("附件"));
  BtnDelete = new QPushButton(QStringLiteral("删除"));
  BtnOk = new QPushButton(QStringLiteral("确定"));
  g->addLayout(types, 0, 0, 1, 4);
  g->addWidget(new QLabel(QStringLiteral("标题")), 1, 0);
  g->addWidget(EDTitle, 1, 1);
  g->addWidget(new QLabel(QStringLiteral("时间")), 1, 2);
  g->addWidget(DTWork, 1, 3);
  g->addWidget(new QLabel(QStringLiteral("内容")), 2, 0, Qt::AlignTop);
  g->addWidget(MemContent, 2, 1, 1, 3);
  g->addWidget(new QLabel(QStringLiteral("说明")), 3, 0, Qt::AlignTop);
  g->addWidget(MemRemark, 3, 1, 1, 3);
  auto* bottom = new QHBoxLayout;
  bottom->addWidget(new QLabel(QStringLiteral("附件名")));
  bottom->addWidget(LblFile, 1);
  bottom->addWidget(BtnFile);
  bottom->addWidget(BtnDelete);
  bottom->addWidget(BtnOk);
  g->addLayout(bottom, 4, 0, 1, 4);
  g->setColumnStretch(1, 1);
  resize(520, 400);

  // Showing: the type's box (3 shows as "上级"), the texts, then the rules of an existing item.
  if (auto* rb = group->button(workTypeTag(w_.TypeID))) rb->setChecked(true);
  // Set explicitly, since the signal does not fire if the matching button was already checked, as
  // for type 0. A stored 3 becomes 4 here.
  w_.TypeID = workTypeTag(w_.TypeID);
  EDTitle->setText(QString::fromStdString(w_.Title));
  MemContent->setPlainText(QString::fromStdString(w_.Content));
  MemRemark->setPlainText(QString::fromStdString(w_.Remark));
  if (w_.WorkID != 0) {
    LblFile->setText(w_.TrueFileName.empty() ? kNone : QString::fromStdString(w_.TrueFileName));
    DTWork->setDate(toQDate(w_.WorkDate));
    const TEmployeeInfo* me = ui_.office().me();
    // Without an account -1 stands in for the user ID. The current time is passed because the rule
    // for editing depends on it.
    if (!workEditable(w_, me ? me->UserID : -1, QDateTime::currentDateTime())) {
      BtnDelete->hide();
      BtnOk->hide();
    }
    if (!me || me->UserID != w_.UserID) BtnFile->hide();  // only the owner's item takes files
  } else {
    // A new item gets a title made from its date, no attachment, and no delete button as there is
    // nothing to delete yet.
    EDTitle->setText(newWorkTitle(DTWork->date()));
    w_.TrueFileName.clear();
    w_.FileName.clear();
    BtnDelete->hide();
  }
  connect(BtnOk, &QPushButton::clicked, this, &TFWork::OkClick);
  connect(BtnDelete, &QPushButton::clicked, this, &TFWork::DeleteClick);
  connect(BtnFile, &QPushButton::clicked, this, &TFWork::FileClick);
  onClick(LblFile, [this] { LabelClick(); });
}

void TFWork::OkClick() {
  if (EDTitle->text().isEmpty()) {
    EDTitle->setFocus();
    ui_.refuse(this, QStringLiteral("请输入主题!!"), QStringLiteral("请输入主题!!"));
    return;
  }
  // Checked after the title, so with both empty the user first hears about the title. The refused
  // form stays open with its input.
  if (MemContent->toPlainText().isEmpty()) {
    MemContent->setFocus();
    ui_.refuse(this, QStringLiteral("请输入内容!!"), QStringLiteral("请输入内容!!"));
    return;
  }
  BtnOk->setEnabled(false);
  const TEmployeeInfo* me = ui_.office().me();
  w_.Title = fitGbk(EDTitle->text().toStdString(), 100);
  w_.WorkDate = fromQDate(DTWork->date());
  w_.Content = fitGbk(MemContent->toPlainText().toStdString(), TWorkData::kContentCapacity);
  w_.ContentLength = kAutoLength;
  w_.Remark = fitGbk(MemRemark->toPlainText().toStdString(), 255);
  // Without an account the owner fields keep the values the record came with.
  if (me) {
    w_.DeptID = me->DeptID;
    w_.UserID = me->UserID;
    w_.UserName = fitGbk(me->UserCode, 20);
  }
  ui_.office().saveWork(w_);
  // As in TFBoard, the pause and the disabled button prevent a second send, and the form closes
  // without waiting for an answer.
  QTimer::singleShot(100, this, [this] {
    BtnOk->setEnabled(true);
    close();
  });
}

void TFWork::DeleteClick() {
  BtnDelete->setEnabled(false);
  ui_.office().deleteWork(w_);
  QTimer::singleShot(30, this, [this] {
    BtnDelete->setEnabled(true);
    close();
  });
}

void TFWork::FileClick() {
  QString trueName, ftpName;
  if (!ui_.UploadAttachment(this, "p", &trueName, &ftpName)) return;
  // As in TFBoard, the names stay in the form's copy until OK saves the item.
  w_.TrueFileName = fitGbk(trueName.toStdString(), 30);
  w_.FileName = fitGbk(ftpName.toStdString(), 25);
  LblFile->setText(trueName);
}

void TFWork::LabelClick() {
  if (w_.FileName.empty() || w_.TrueFileName.empty()) return;
  ui_.DownloadAttachment(this, QString::fromStdString(w_.FileName), QString::fromStdString(w_.TrueFileName));
}

// ---- TFWorkQuery ----

TFWorkQuery::TFWorkQuery(OfficeUi& ui, QWidget* parent) : QDialog(parent), ui_(ui) {
  setWindowTitle(QStringLiteral("工作日志查询"));
  auto* f = new QFormLayout(this);
  auto* dates = new QHBoxLayout;
  // Starts unchecked, so the dates shown beside it do not take part in the query until the user
  // ticks it.
  CBDates = new QCheckBox;
  DTFrom = new QDateEdit(QDate::currentDate().addDays(-30));
  DTTo = new QDateEdit(QDate::currentDate());
  for (QDateEdit* d : {DTFrom, DTTo}) {
    d->setCalendarPopup(true);
    d->setDisplayFormat("yyyy-MM-dd");
  }
  dates->addWidget(CBDates);
  dates->addWidget(DTFrom, 1);
  dates->addWidget(new QLabel(QStringLiteral("至")));
  dates->addWidget(DTTo, 1);
  f->addRow(QStringLiteral("开始日期:"), dates);
  EDTitle = new QLineEdit(" ");
  EDContent = new QLineEdit(" ");
  EDRemark = new QLineEdit(" ");
  EDName = new QLineEdit(" ");
  f->addRow(QStringLiteral("标题"), EDTitle);
  f->addRow(QStringLiteral("内容"), EDContent);
  f->addRow(QStringLiteral("说明"), EDRemark);
  f->addRow(QStringLiteral("姓名"), EDName);
  BtnQuery = new QPushButton(QStringLiteral("查询"));
  auto* row = new QHBoxLayout;
  row->addStretch(1);
  row->addWidget(BtnQuery);
  f->addRow(row);
  connect(BtnQuery, &QPushButton::clicked, this, &TFWorkQuery::QueryClick);
  resize(400, 230);
}

void TFWorkQuery::QueryClick() {
  WorkQueryInput in;
  in.useDates = CBDates->isChecked();
  in.from = DTFrom->date();
  in.to = DTTo->date();
  // The texts are handed over as they stand, including the single space the fields start with.
  in.title = EDTitle->text();
  in.content = EDContent->text();
  in.remark = EDRemark->text();
  in.userName = EDName->text();
  // The rows arrive later through workQueryReady, on which OfficeUi opens the result window; this
  // form does not wait for them.
  ui_.office().queryWork(buildWorkQuery(in));
  BtnQuery->setEnabled(false);
  QTimer::singleShot(200, this, &QDialog::close);
}

// ---- TFWorkPint ----

TFWorkPint::TFWorkPint(OfficeUi& ui, WorkRows rows, QWidget* parent) : QDialog(parent), ui_(ui), rows_(std::move(rows)) {
  setWindowTitle(QStringLiteral("工作日志查询"));
  auto* v = new QVBoxLayout(this);
  BtnExcel = new QPushButton(QStringLiteral("导入Excel"));
  auto* top = new QHBoxLayout;
  top->addWidget(BtnExcel);
  top->addStretch(1);
  v->addLayout(top);
  ListView = new QTreeWidget;
  ListView->setRootIsDecorated(false);
  ListView->setSelectionBehavior(QAbstractItemView::SelectRows);
  ListView->setEditTriggers(QAbstractItemView::NoEditTriggers);
  ListView->setHeaderLabels(kWorkReportCaptions);
  ListView->setColumnWidth(0, 80);
  ListView->setColumnWidth(1, 80);
  ListView->setColumnWidth(2, 160);
  ListView->setColumnWidth(3, 260);
  ListView->setColumnWidth(4, 80);
  v->addWidget(ListView);
  // The server's order: by work date, title, department and user.
  for (const TWorkData& w : *rows_) {
    // The texts must come in the order of kWorkReportCaptions, since the columns are matched by
    // position, here and in the export.
    auto* it = new QTreeWidgetItem(workRowTexts(w));
    // The row keeps its WorkID, with which a double click requests the full item.
    it->setData(0, Qt::UserRole, w.WorkID);
    ListView->addTopLevelItem(it);
  }
  connect(ListView, &QTreeWidget::itemDoubleClicked, this,
          [this](QTreeWidgetItem* it) { ui_.office().requestWork(it->data(0, Qt::UserRole).toInt()); });
  connect(BtnExcel, &QPushButton::clicked, this, [this] { ExportClick(); });
  resize(700, 360);
}

// Exports the cells as the list shows them and returns the path of the file, or an empty string if
// writing failed.
QString TFWorkPint::ExportClick() {
  std::vector<QStringList> rows;
  for (int i = 0; i < ListView->topLevelItemCount(); ++i) {
    QStringList cells;
    for (int c = 0; c < ListView->columnCount(); ++c) cells << ListView->topLevelItem(i)->text(c);
    rows.push_back(cells);
  }
  QGuiApplication::setOverrideCursor(Qt::WaitCursor);
  // The cache folder may not exist yet; mkpath creates it with its parents and succeeds if it is
  // already there.
  QDir().mkpath(ui_.office().folders().CacheDir);
  const QString path = QDir(ui_.office().folders().CacheDir)
                           .filePath(kWorkReportTitle + QDateTime::currentDateTime().toString("-yyyyMMdd-hhmmss") + ".xlsx");
  QString error;
  const bool ok = exportReportXlsx(path, kWorkReportTitle, kWorkReportCaptions, rows, &error);
  // Each override needs its restore. It comes before the error check so that a message box does
  // not appear under the wait cursor.
  QGuiApplication::restoreOverrideCursor();
  if (!ok) {
    ui_.notify(kErrorTitle, error, true);
    return {};
  }
  // A failure to open is only reported: the file has been written, so its path is still returned.
  if (!ui_.office().openFile(path))
    ui_.notify(kErrorTitle, QStringLiteral("执行") + path + QStringLiteral("出错！"), true);
  return path;
}

}  // namespace mirelo::client

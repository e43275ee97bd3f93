/*
 * Edits departments, accounts, job and level names and portal links in the database through modal
 * dialogs. In TFDept each database step goes through withStore(), which reports a failure and
 * returns false, so that handlers change the widgets only after the store has accepted the change.
 * Tree nodes and name rows carry their database id in Qt::UserRole, while account rows are found
 * by the login name in column 0. Selecting a department or changing the page loads its data again,
 * and drops on the tree come back to TFDept as accountDropped() or departmentDropped(). When the
 * answer callback is set, it stands in for the user and no dialog or message box opens.
 */
#include "server/admin/ui/org_forms.h"

#include <QDialogButtonBox>
#include <QDragEnterEvent>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMessageBox>
#include <QMimeData>
#include <QSplitter>
#include <QVBoxLayout>

#include <algorithm>

namespace mirelo::server {

namespace {

// The store works with UTF-8 std::string and the widgets with QString; q() and s() convert between
// them.
QString q(const std::string& s) { return QString::fromStdString(s); }
std::string s(const QString& t) { return t.toStdString(); }

// The box has no parent yet; the layout the caller adds it to takes it over. The two buttons
// belong to the box, so the returned pointers live as long as the dialog.
QDialogButtonBox* okCancel(QDialog* d, QPushButton*& ok, QPushButton*& cancel) {
  auto* box = new QDialogButtonBox;
  ok = box->addButton("确定", QDialogButtonBox::AcceptRole);
  cancel = box->addButton("取消", QDialogButtonBox::RejectRole);
  QObject::connect(box, &QDialogButtonBox::accepted, d, &QDialog::accept);
  QObject::connect(box, &QDialogButtonBox::rejected, d, &QDialog::reject);
  return box;
}

QTreeWidget* makeList(QWidget* parent, const QStringList& columns) {
  auto* l = new QTreeWidget(parent);
  l->setHeaderLabels(columns);
  l->setRootIsDecorated(false);
  l->setSelectionMode(QAbstractItemView::SingleSelection);
  l->setAlternatingRowColors(true);
  // With this policy the list only emits customContextMenuRequested; a list that nobody connects
  // shows no menu.
  l->setContextMenuPolicy(Qt::CustomContextMenu);
  return l;
}

// The position in this list is the type number handed to addUrl(), for example 3 for 通信录, so new
// types belong at the end.
const QStringList kUrlTypes = {"论坛", "电子邮件", "图书管理", "通信录", "自定义"};

}  // namespace

NameEdit::NameEdit(QWidget* parent) : QLineEdit(parent) {
  // The single quote is swallowed as it is typed (the statements bind their values anyway).
  connect(this, &QLineEdit::textEdited, this, [this](const QString& t) {
    if (!t.contains('\'')) return;
    // setText() moves the cursor to the end, so its place is worked out first, less the quotes
    // before it. Typing the quote in O'K puts the cursor at 2; one quote lies to its left, so it
    // returns to 1 in OK. setText() does not emit textEdited, so this does not call itself, and
    // text set by the program is not filtered.
    int pos = cursorPosition() - static_cast<int>(t.left(cursorPosition()).count('\''));
    setText(QString(t).remove('\''));
    setCursorPosition(pos);
  });
}

TBranchForm::TBranchForm(const QString& caption, const QString& name, QWidget* parent) : QDialog(parent) {
  setWindowTitle(caption);
  EDBranchName = new NameEdit;
  EDBranchName->setMaxLength(50);
  EDBranchName->setText(name);
  auto* form = new QFormLayout;
  form->addRow("部门名称：", EDBranchName);
  auto* v = new QVBoxLayout(this);
  v->addLayout(form);
  v->addWidget(okCancel(this, BTOK, BTCancel));
  // A name of blanks counts as empty. The direct call below is needed because the initial text was
  // set before the signal was connected.
  auto update = [this] { BTOK->setEnabled(!EDBranchName->text().trimmed().isEmpty()); };
  connect(EDBranchName, &QLineEdit::textChanged, this, update);
  update();
  resize(320, sizeHint().height());
}

// A non-null existing opens the dialog for changing that account, null for a new one. The row is
// read only during construction; afterwards the flag existing_ is all that is kept.
TEmployeeForm::TEmployeeForm(const QString& caption, const std::vector<NamedRow>& jobs,
                             const std::vector<NamedRow>& levels, const std::vector<NamedRow>& sends,
                             const AccountRow* existing, QWidget* parent)
    : QDialog(parent), existing_(existing != nullptr) {
  setWindowTitle(caption);
  EDLoginName = new NameEdit;
  EDLoginName->setMaxLength(20);
  EDTrueName = new NameEdit;
  EDTrueName->setMaxLength(40);
  // The display name is never typed here: a new account takes it from the login name, an existing
  // one keeps its stored name.
  EDTrueName->setReadOnly(true);
  EDPassword = new QLineEdit;
  EDConfirmPassword = new QLineEdit;
  for (auto* e : {EDPassword, EDConfirmPassword}) {
    e->setEchoMode(QLineEdit::Password);
    e->setMaxLength(20);
  }
  auto fill = [](QComboBox*& c, const std::vector<NamedRow>& rows) {
    c = new QComboBox;
    // The database id travels as item data, so pick() and fields() do not depend on the order of
    // the rows.
    for (auto& r : rows) c->addItem(q(r.name), r.id);
  };
  fill(CBJob, jobs);
  fill(CBLevel, levels);
  fill(cbSend, sends);
  cbBoard = new QComboBox;
  cbBoard->addItems({"无", "有"});
  // An id that is not in the list selects the first entry, and fields() then returns that entry's
  // id. An empty list leaves nothing selected.
  auto pick = [](QComboBox* c, int id) {
    int i = c->findData(id);
    c->setCurrentIndex(i >= 0 ? i : (c->count() ? 0 : -1));
  };
  if (existing) {
    EDLoginName->setText(q(existing->userCode));
    // The login name is the key by which the caller updates the account, so it cannot be changed.
    EDLoginName->setReadOnly(true);
    EDTrueName->setText(q(existing->userName));
    // Both password fields start empty and therefore match, so 确定 is available without typing a
    // password.
    EDPassword->setPlaceholderText("不修改");
    EDConfirmPassword->setPlaceholderText("不修改");
    pick(CBJob, existing->jobId);
    pick(CBLevel, existing->levelId);
    pick(cbSend, existing->sendId);
    cbBoard->setCurrentIndex(existing->boardId == 1 ? 1 : 0);
  }
  auto* form = new QFormLayout;
  form->addRow("用户名：", EDLoginName);
  form->addRow("姓名：", EDTrueName);
  form->addRow("密码：", EDPassword);
  form->addRow("确认密码：", EDConfirmPassword);
  form->addRow("职位：", CBJob);
  form->addRow("级别：", CBLevel);
  form->addRow("消息权限：", cbSend);
  form->addRow("公告权限：", cbBoard);
  auto* v = new QVBoxLayout(this);
  v->addLayout(form);
  v->addWidget(okCancel(this, BTOK, BTCancel));
  // The display name takes the login name whenever the login name field is left.
  connect(EDLoginName, &QLineEdit::editingFinished, this, [this] {
    if (!existing_) EDTrueName->setText(EDLoginName->text());
  });
  // The casts give all four pointers the type QLineEdit*, which the braced list needs to have one
  // element type.
  for (QLineEdit* e : {static_cast<QLineEdit*>(EDLoginName), static_cast<QLineEdit*>(EDTrueName), EDPassword, EDConfirmPassword})
    connect(e, &QLineEdit::textChanged, this, &TEmployeeForm::updateOk);
  for (auto* c : {CBJob, CBLevel}) connect(c, &QComboBox::currentIndexChanged, this, &TEmployeeForm::updateOk);
  updateOk();
  resize(340, sizeHint().height());
}

// The passwords are compared trimmed, and fields() trims them too, so "pw" and "pw " match and
// give the same value. The job and the level need a selection; cbSend may be empty.
void TEmployeeForm::updateOk() {
  BTOK->setEnabled(!EDLoginName->text().trimmed().isEmpty() && !EDTrueName->text().trimmed().isEmpty() &&
                   EDPassword->text().trimmed() == EDConfirmPassword->text().trimmed() &&
                   CBJob->currentIndex() >= 0 && CBLevel->currentIndex() >= 0);
}

// Meant to be read after 确定, when updateOk() has made sure that a job and a level are selected. An
// empty cbSend gives 0.
AccountFields TEmployeeForm::fields() const {
  AccountFields f;
  f.userCode = s(EDLoginName->text().trimmed());
  f.userName = s(EDTrueName->text().trimmed());
  f.password = s(EDPassword->text().trimmed());
  f.jobId = CBJob->currentData().toInt();
  f.levelId = CBLevel->currentData().toInt();
  f.sendId = cbSend->currentIndex() >= 0 ? cbSend->currentData().toInt() : 0;
  f.boardId = cbBoard->currentIndex() == 1 ? 1 : 0;
  return f;
}

// Blank text is not refused here; the handlers that open this dialog check for it.
TMyInputBoxForm::TMyInputBoxForm(const QString& caption, const QString& prompt, const QString& text, int maxLength,
                                 QWidget* parent)
    : QDialog(parent) {
  setWindowTitle(caption);
  Edit = new NameEdit;
  Edit->setMaxLength(maxLength);
  Edit->setText(text);
  // okCancel() wants two pointers to fill; the buttons themselves belong to the dialog, so these
  // locals can be dropped.
  QPushButton *ok, *cancel;
  auto* v = new QVBoxLayout(this);
  v->addWidget(new QLabel(prompt));
  v->addWidget(Edit);
  v->addWidget(okCancel(this, ok, cancel));
  resize(300, sizeHint().height());
}

// Cancelling returns an empty string, so a caller that tests isEmpty() cannot tell it from an
// accepted empty field.
QString TMyInputBoxForm::ask(QWidget* parent, const QString& caption, const QString& prompt, const QString& text,
                             int maxLength) {
  TMyInputBoxForm f(caption, prompt, text, maxLength, parent);
  return f.exec() == QDialog::Accepted ? f.Edit->text() : QString();
}

// ---- drag and drop ----

BranchTree::BranchTree(TFDept* owner) : QTreeWidget(owner), owner_(owner) {
  setHeaderHidden(true);
  setDragEnabled(true);
  setAcceptDrops(true);
  setDropIndicatorShown(true);
  // The tree is both a source, for its own departments, and a target, for departments and for
  // accounts from the user list.
  setDragDropMode(QAbstractItemView::DragDrop);
  setDefaultDropAction(Qt::MoveAction);
  setContextMenuPolicy(Qt::CustomContextMenu);
}

// Names only what the tree itself gives out. Accounts are accepted all the same, because the drag
// handlers below test the formats themselves.
QStringList BranchTree::mimeTypes() const { return {kDeptMime}; }

QMimeData* BranchTree::mimeData(const QList<QTreeWidgetItem*>& items) const {
  // Returning null keeps the view from starting a drag.
  if (items.isEmpty()) return nullptr;
  auto* m = new QMimeData;
  // The id is written as decimal text, for example 12 as "12", and dropEvent() reads it back with
  // toInt().
  m->setData(kDeptMime, QByteArray::number(items.first()->data(0, Qt::UserRole).toInt()));
  return m;
}

// Without acceptance here Qt would send the tree no move or drop events for this drag.
void BranchTree::dragEnterEvent(QDragEnterEvent* e) {
  if (e->mimeData()->hasFormat(kAccountMime) || e->mimeData()->hasFormat(kDeptMime)) e->acceptProposedAction();
}

void BranchTree::dragMoveEvent(QDragMoveEvent* e) {
  // Over the empty space this is null, which rules out accounts but not departments.
  QTreeWidgetItem* over = itemAt(e->position().toPoint());
  // Accounts go onto a department; departments onto another one or the empty space (top level).
  if (e->mimeData()->hasFormat(kAccountMime) ? over != nullptr : e->mimeData()->hasFormat(kDeptMime))
    e->acceptProposedAction();
  else
    e->ignore();
}

void BranchTree::dropEvent(QDropEvent* e) {
  QTreeWidgetItem* target = itemAt(e->position().toPoint());
  const QMimeData* m = e->mimeData();
  if (m->hasFormat(kAccountMime)) {
    // One drag can carry several login names, one per line as UserList::mimeData() joins them;
    // each is moved by a call of its own.
    for (const QString& code : QString::fromUtf8(m->data(kAccountMime)).split('\n', Qt::SkipEmptyParts))
      owner_->accountDropped(code, target);
  } else if (m->hasFormat(kDeptMime)) {
    owner_->departmentDropped(m->data(kDeptMime).toInt(), target);
  } else {
    e->ignore();
    return;
  }
  // Written and shown by the handlers; the view does not move the rows itself.
  e->setDropAction(Qt::CopyAction);
  // accept() keeps the copy action just set. acceptProposedAction() would bring back the proposed
  // move, after which the source view removes the dragged rows on its own.
  e->accept();
}

QStringList UserList::mimeTypes() const { return {kAccountMime}; }

QMimeData* UserList::mimeData(const QList<QTreeWidgetItem*>& items) const {
  QStringList codes;
  // Column 0 holds the login name, which is the account's key in the store.
  for (auto* i : items) codes << i->text(0);
  auto* m = new QMimeData;
  m->setData(kAccountMime, codes.join('\n').toUtf8());
  return m;
}

// ---- TFDept ----

TFDept::TFDept(Database& db, QWidget* parent) : QDialog(parent), db_(db) {
  setWindowTitle("部门管理");
  resize(660, 460);
  PageControl1 = new QTabWidget;

  auto* TSStruct = new QWidget;
  // The tree keeps this dialog as its owner and reports drops to it.
  TVBranchs = new BranchTree(this);
  LVUsers = new UserList;
  LVUsers->setHeaderLabels({"代号", "姓名", "职位/权限"});
  LVUsers->setRootIsDecorated(false);
  LVUsers->setAlternatingRowColors(true);
  LVUsers->setDragEnabled(true);
  // Accounts can be dragged out of the list, but nothing can be dropped on it.
  LVUsers->setDragDropMode(QAbstractItemView::DragOnly);
  LVUsers->setContextMenuPolicy(Qt::CustomContextMenu);
  LVUsers->header()->setSectionsClickable(true);
  LVUsers->setColumnWidth(0, 110);
  LVUsers->setColumnWidth(1, 110);
  auto* split = new QSplitter;
  split->addWidget(TVBranchs);
  split->addWidget(LVUsers);
  split->setSizes({220, 420});
  (new QVBoxLayout(TSStruct))->addWidget(split);

  LVJobs = makeList(this, {"职位名称"});
  LVLevels = makeList(this, {"权限名称"});
  lvSend = makeList(this, {"权限名称"});
  // The currentChanged handler below goes by page number, 0 to 3, so the tabs must stay in this
  // order.
  PageControl1->addTab(TSStruct, "部门/帐号");
  PageControl1->addTab(LVJobs, "职位");
  PageControl1->addTab(LVLevels, "工作安排权限");
  PageControl1->addTab(lvSend, "短消息发送");
  auto* v = new QVBoxLayout(this);
  v->addWidget(PageControl1);

  PopupMenuForBranch = new QMenu(this);
  QMenu* newMenu = PopupMenuForBranch->addMenu("新建(&N)");
  NNewBranch = newMenu->addAction("部门(&B)...", this, &TFDept::NNewBranchClick);
  NNewEmployee = newMenu->addAction("帐号(&E)...", this, &TFDept::NNewEmployeeClick);
  NDelBranch = PopupMenuForBranch->addAction("删除(&D)", this, &TFDept::NDelBranchClick);
  NRefresh = PopupMenuForBranch->addAction("刷新(&F)", this, &TFDept::TSStructShow);
  NEditBranch = PopupMenuForBranch->addAction("属性(&R)", this, &TFDept::NEditBranchClick);

  PopupMenuForEmployee = new QMenu(this);
  NNewEmployee2 = PopupMenuForEmployee->addAction("新建帐号(&N)...", this, &TFDept::NNewEmployeeClick);
  NDelEmployee = PopupMenuForEmployee->addAction("删除(&D)", this, &TFDept::NDelEmployeeClick);
  NEditEmployee = PopupMenuForEmployee->addAction("属性(&R)", this, &TFDept::NEditEmployeeClick);

  PopupMenuForJobAndLevel = new QMenu(this);
  NNewJobOrLevel = PopupMenuForJobAndLevel->addAction("新增(&N)...", this, &TFDept::NNewJobOrLevelClick);
  NDelJobOrLevel = PopupMenuForJobAndLevel->addAction("删除(&D)", this, &TFDept::NDelJobOrLevelClick);
  NEditJobOrLevel = PopupMenuForJobAndLevel->addAction("属性(&R)", this, &TFDept::NEditJobOrLevelClick);

  connect(TVBranchs, &QTreeWidget::currentItemChanged, this, [this] { TVBranchsChange(); });
  connect(TVBranchs, &QWidget::customContextMenuRequested, this, [this](const QPoint& p) {
    // A right click also selects the node under the pointer. On empty space the selection is
    // cleared, selectedDept() is 0, and 部门 in the menu then creates a top-level department, while
    // the entries that need a department are disabled.
    TVBranchs->setCurrentItem(TVBranchs->itemAt(p));
    bool dept = selectedDept() != 0;
    for (auto* a : {NNewEmployee, NDelBranch, NEditBranch}) a->setEnabled(dept);
    PopupMenuForBranch->popup(TVBranchs->viewport()->mapToGlobal(p));
  });
  connect(LVUsers, &QWidget::customContextMenuRequested, this, [this](const QPoint& p) {
    NNewEmployee2->setEnabled(selectedDept() != 0);
    bool row = LVUsers->currentItem() != nullptr;
    NDelEmployee->setEnabled(row);
    NEditEmployee->setEnabled(row);
    PopupMenuForEmployee->popup(LVUsers->viewport()->mapToGlobal(p));
  });
  connect(LVUsers, &QTreeWidget::itemDoubleClicked, this, [this] { NEditEmployeeClick(); });
  connect(LVUsers->header(), &QHeaderView::sectionClicked, this, &TFDept::LVUsersColumnClick);
  // lvSend is left out, so the page of send permissions has no menu and only displays its rows.
  for (auto* list : {LVJobs, LVLevels}) {
    connect(list, &QWidget::customContextMenuRequested, this, [this, list](const QPoint& p) {
      bool row = list->currentItem() != nullptr;
      NDelJobOrLevel->setEnabled(row);
      NEditJobOrLevel->setEnabled(row);
      PopupMenuForJobAndLevel->popup(list->viewport()->mapToGlobal(p));
    });
  }
  connect(PageControl1, &QTabWidget::currentChanged, this, [this](int page) {
    if (page == 0) TSStructShow();
    if (page == 1) TSJobsShow();
    if (page == 2) TSLevelsShow();
    if (page == 3) tsSendShow();
  });
  // The first page is already current when the signal gets connected, so it has to be loaded by
  // hand.
  TSStructShow();
}

// Runs f with a store that lives only for this call, so f must copy out whatever the caller needs.
// A refusal by the store is shown in its own words, other exceptions in an error box with a
// heading. On false the message has already been given, and the caller should leave its widgets as
// they are.
template <class F>
bool TFDept::withStore(F&& f) {
  try {
    db_.with([&](soci::session& session) {
      OrgStore store(session, db_.target().kind);
      f(store);
    });
    return true;
  } catch (const OrgRefused& e) {
    inform(q(e.what()));
  } catch (const std::exception& e) {
    inform("数据库操作失败，没有做任何修改：" + q(e.what()), true);
  }
  return false;
}

void TFDept::inform(const QString& text, bool error) {
  lastMessage = text;
  // The text is kept in lastMessage in either case; with answer set no box opens that would wait
  // for a click.
  if (answer) return;
  if (error)
    QMessageBox::critical(this, "错误", text);
  else
    QMessageBox::information(this, "提示", text);
}

// With answer set every question counts as confirmed, and the callback itself is not asked.
bool TFDept::confirm(const QString& text) {
  lastMessage = text;
  if (answer) return true;
  return QMessageBox::question(this, "请确认", text, QMessageBox::Ok | QMessageBox::Cancel) == QMessageBox::Ok;
}

// In the scripted case the dialog is never shown: answer fills its fields and decides between
// accepted and rejected.
int TFDept::execDialog(QDialog& d) {
  if (answer) return answer(d) ? QDialog::Accepted : QDialog::Rejected;
  return d.exec();
}

// Returns 0 when nothing is selected, which is also the parent id of a top-level department, so
// NNewBranchClick() can pass it on unchanged.
int TFDept::selectedDept() const {
  auto* i = TVBranchs->currentItem();
  return i ? i->data(0, Qt::UserRole).toInt() : 0;
}

// Searches the whole tree, collapsed branches included, and returns null for an id that has no
// node.
QTreeWidgetItem* TFDept::nodeOf(int deptId) const {
  for (QTreeWidgetItemIterator it(TVBranchs); *it; ++it)
    if ((*it)->data(0, Qt::UserRole).toInt() == deptId) return *it;
  return nullptr;
}

void TFDept::TSStructShow() {
  std::vector<DeptRow> rows;
  // The rows are read before anything is cleared, so a failed read leaves the old tree in place.
  if (!withStore([&](OrgStore& o) { rows = o.departments(); })) return;
  TVBranchs->clear();
  LVUsers->clear();
  std::map<int, QTreeWidgetItem*> node;
  // Every department first becomes a top-level node, because a child may come before its parent in
  // the rows. The second pass then moves the children into place.
  for (auto& d : rows) {
    auto* i = new QTreeWidgetItem(TVBranchs, {q(d.name)});
    i->setData(0, Qt::UserRole, d.id);
    node[d.id] = i;
  }
  for (auto& d : rows) {
    auto p = node.find(d.parentId);
    // 0, an unknown parent or the department itself leaves the node at the top. In the demo data
    // 总部 has parent 0 and stays, while 研发部 moves under it.
    if (p == node.end() || d.parentId == d.id) continue;
    auto* i = node[d.id];
    // The node has to leave the top level first, since addChild() ignores an item that already
    // sits in a tree.
    TVBranchs->takeTopLevelItem(TVBranchs->indexOfTopLevelItem(i));
    p->second->addChild(i);
    p->second->setExpanded(false);
  }
}

void TFDept::TVBranchsChange() {
  // The list is emptied before the read, so with no selection or after a failure no accounts of
  // another department remain.
  LVUsers->clear();
  int dept = selectedDept();
  if (!dept) return;
  std::vector<AccountRow> rows;
  if (!withStore([&](OrgStore& o) { rows = o.accounts(dept); })) return;
  // From the last account of the table to the first.
  for (auto it = rows.rbegin(); it != rows.rend(); ++it)
    new QTreeWidgetItem(LVUsers, {q(it->userCode), q(it->userName), q(it->jobLevel)});
}

void TFDept::LVUsersColumnClick(int column) {
  // Every click flips the direction; text without regard to case.
  order_ = sortColumn_ == column && order_ == Qt::AscendingOrder ? Qt::DescendingOrder : Qt::AscendingOrder;
  if (sortColumn_ != column) order_ = Qt::AscendingOrder;
  sortColumn_ = column;
  QList<QTreeWidgetItem*> items;
  while (LVUsers->topLevelItemCount()) items << LVUsers->takeTopLevelItem(0);
  // The sort is stable: rows with equal text keep their order, so sorting by name and then by job
  // leaves the names in order within each job.
  std::stable_sort(items.begin(), items.end(), [&](QTreeWidgetItem* a, QTreeWidgetItem* b) {
    int c = QString::compare(a->text(column), b->text(column), Qt::CaseInsensitive);
    return order_ == Qt::AscendingOrder ? c < 0 : c > 0;
  });
  LVUsers->addTopLevelItems(items);
  LVUsers->header()->setSortIndicatorShown(true);
  LVUsers->header()->setSortIndicator(column, order_);
}

void TFDept::NNewBranchClick() {
  TBranchForm f("新建部门", "", this);
  if (execDialog(f) != QDialog::Accepted) return;
  const std::string name = cleanDeptName(s(f.EDBranchName->text()));
  int parent = selectedDept(), id = 0;
  if (!withStore([&](OrgStore& o) { id = o.addDepartment(name, parent); })) return;
  // A parent other than 0 came from the current node, so that node exists and takes the new one.
  // The id stored below is what later changes to the department go by.
  auto* i = parent ? new QTreeWidgetItem(TVBranchs->currentItem(), {q(name)}) : new QTreeWidgetItem(TVBranchs, {q(name)});
  i->setData(0, Qt::UserRole, id);
}

void TFDept::NEditBranchClick() {
  auto* node = TVBranchs->currentItem();
  if (!node) return;
  TBranchForm f("部门属性", node->text(0), this);
  if (execDialog(f) != QDialog::Accepted) return;
  const std::string name = cleanDeptName(s(f.EDBranchName->text()));
  if (!withStore([&](OrgStore& o) { o.renameDepartment(selectedDept(), name); })) return;
  // The cleaned name is shown, the same one that went to the store, not the text as typed.
  node->setText(0, q(name));
}

void TFDept::NDelBranchClick() {
  auto* node = TVBranchs->currentItem();
  if (!node || !confirm("其下的子部门和帐号也会被一并删除，确定要删除选中的部门吗？")) return;
  if (!withStore([&](OrgStore& o) { o.deleteDepartment(selectedDept()); })) return;
  // Deleting the node also deletes its child nodes, in step with the sub-departments removed from
  // the store. The account list is then loaded for whatever node is current now.
  delete node;
  TVBranchsChange();
}

void TFDept::NNewEmployeeClick() {
  int dept = selectedDept();
  if (!dept) return;
  std::vector<NamedRow> jobs, levels, sends;
  // The three lists are read before the dialog opens, so no store is held while the user is
  // typing.
  if (!withStore([&](OrgStore& o) {
        jobs = o.names(NameKind::Job);
        levels = o.names(NameKind::Level);
        sends = o.sendPermissions();
      }))
    return;
  TEmployeeForm f("新建帐号", jobs, levels, sends, nullptr, this);
  if (execDialog(f) != QDialog::Accepted) return;
  AccountFields fields = f.fields();
  std::optional<AccountRow> made;
  if (!withStore([&](OrgStore& o) {
        o.addAccount(dept, fields);
        // The account is read back because the third column shows jobLevel, a text that comes from
        // the store and not from the dialog.
        made = o.account(fields.userCode);
      }))
    return;
  auto* row = new QTreeWidgetItem({q(made->userCode), q(made->userName), q(made->jobLevel)});
  // The new row goes on top, in line with TVBranchsChange(), which lists the last account first.
  LVUsers->insertTopLevelItem(0, row);
}

void TFDept::NEditEmployeeClick() {
  auto* row = LVUsers->currentItem();
  if (!row) return;
  std::vector<NamedRow> jobs, levels, sends;
  std::optional<AccountRow> a;
  const std::string code = s(row->text(0));
  if (!withStore([&](OrgStore& o) {
        jobs = o.names(NameKind::Job);
        levels = o.names(NameKind::Level);
        sends = o.sendPermissions();
        // The account is read afresh, so the dialog starts from its stored values and not from the
        // row. If it no longer exists, the handler ends without a dialog.
        a = o.account(code);
      }) || !a)
    return;
  TEmployeeForm f("帐号属性", jobs, levels, sends, &*a, this);
  if (execDialog(f) != QDialog::Accepted) return;
  AccountFields fields = f.fields();
  if (!withStore([&](OrgStore& o) {
        // The login name taken from the row is the key; the second read supplies the texts for the
        // row.
        o.updateAccount(code, fields);
        a = o.account(code);
      }))
    return;
  row->setText(1, q(a->userName));
  row->setText(2, q(a->jobLevel));
}

void TFDept::NDelEmployeeClick() {
  auto* row = LVUsers->currentItem();
  if (!row || !confirm("确定要删除选中的帐号吗？")) return;
  const std::string code = s(row->text(0));
  if (!withStore([&](OrgStore& o) { o.deleteAccount(code); })) return;
  delete row;
}

// Called once for each login name in a drop. The row is removed only when the account has left the
// selected department; dropping it on that same department leaves the list alone.
void TFDept::accountDropped(const QString& userCode, QTreeWidgetItem* target) {
  if (!target) return;
  int dept = target->data(0, Qt::UserRole).toInt();
  if (!withStore([&](OrgStore& o) { o.moveAccount(s(userCode), dept); })) return;
  if (dept == selectedDept()) return;
  // Taking a row out moves the following ones up, so i steps back: after row 2 goes, the former
  // row 3 is looked at as row 2.
  for (int i = 0; i < LVUsers->topLevelItemCount(); ++i)
    if (LVUsers->topLevelItem(i)->text(0) == userCode) delete LVUsers->takeTopLevelItem(i--);
}

// A null target means the empty space and makes the department top-level with parent 0. Dropping a
// department on itself does nothing.
void TFDept::departmentDropped(int deptId, QTreeWidgetItem* target) {
  int parent = target ? target->data(0, Qt::UserRole).toInt() : 0;
  if (parent == deptId) return;
  if (!withStore([&](OrgStore& o) { o.moveDepartment(deptId, parent); })) return;
  // The rebuild deletes all nodes, target included, and leaves the branches closed. The moved
  // department is therefore looked up by id, its ancestors are opened and it is selected.
  TSStructShow();
  if (auto* n = nodeOf(deptId)) {
    for (auto* p = n->parent(); p; p = p->parent()) p->setExpanded(true);
    TVBranchs->setCurrentItem(n);
  }
}

void TFDept::fillNames(QTreeWidget* list, const std::vector<NamedRow>& rows) {
  list->clear();
  for (auto& r : rows) {
    auto* i = new QTreeWidgetItem(list, {q(r.name)});
    // Renaming and deleting go by this id, not by the text shown.
    i->setData(0, Qt::UserRole, r.id);
  }
}

// The three page loaders read first and fill the list only on success, so an error keeps the rows
// already shown.
void TFDept::TSJobsShow() {
  std::vector<NamedRow> rows;
  if (withStore([&](OrgStore& o) { rows = o.names(NameKind::Job); })) fillNames(LVJobs, rows);
}

void TFDept::TSLevelsShow() {
  std::vector<NamedRow> rows;
  if (withStore([&](OrgStore& o) { rows = o.names(NameKind::Level); })) fillNames(LVLevels, rows);
}

void TFDept::tsSendShow() {
  std::vector<NamedRow> rows;
  if (withStore([&](OrgStore& o) { rows = o.sendPermissions(); })) fillNames(lvSend, rows);
}

// Every page except the levels page counts as jobs. That is enough because the menu using it is
// attached to those two lists only.
NameKind TFDept::currentKind() const {
  return PageControl1->currentWidget() == LVLevels ? NameKind::Level : NameKind::Job;
}

QTreeWidget* TFDept::currentNameList() const { return currentKind() == NameKind::Job ? LVJobs : LVLevels; }

void TFDept::NNewJobOrLevelClick() {
  NameKind k = currentKind();
  TMyInputBoxForm f("输入", QString("请输入") + nameKindText(k) + "名称！", "", 50, this);
  // A blank name is dropped silently, just like 取消.
  if (execDialog(f) != QDialog::Accepted || f.Edit->text().trimmed().isEmpty()) return;
  const std::string name = s(f.Edit->text().trimmed());
  int id = 0;
  if (!withStore([&](OrgStore& o) { id = o.addName(k, name); })) return;
  auto* i = new QTreeWidgetItem(currentNameList(), {q(name)});
  i->setData(0, Qt::UserRole, id);
}

void TFDept::NEditJobOrLevelClick() {
  NameKind k = currentKind();
  auto* row = currentNameList()->currentItem();
  if (!row) return;
  // The properties dialog of the level page has always read "工作安排限权"; sites know it so.
  const QString kind = k == NameKind::Level ? QString("工作安排限权") : QString(nameKindText(k));
  TMyInputBoxForm f("输入", "请输入" + kind + "名称！", row->text(0), 50, this);
  if (execDialog(f) != QDialog::Accepted || f.Edit->text().trimmed().isEmpty()) return;
  const std::string name = s(f.Edit->text().trimmed());
  if (!withStore([&](OrgStore& o) { o.renameName(k, row->data(0, Qt::UserRole).toInt(), name); })) return;
  row->setText(0, q(name));
}

void TFDept::NDelJobOrLevelClick() {
  NameKind k = currentKind();
  auto* row = currentNameList()->currentItem();
  if (!row || !confirm("确定要删除选中的记录吗？")) return;
  // If the store refuses, for example because accounts still use the name, the row stays.
  if (!withStore([&](OrgStore& o) { o.deleteName(k, row->data(0, Qt::UserRole).toInt()); })) return;
  delete row;
}

// ---- portal links ----

TFUrl::TFUrl(const QString& caption, QWidget* parent) : QDialog(parent) {
  setWindowTitle(caption.isEmpty() ? "网址录入" : caption);
  // This is a plain QLineEdit and not a NameEdit, so a single quote in an address is kept.
  eUrl = new QLineEdit;
  eUrl->setMaxLength(255);
  eUrlName = new QLineEdit;
  eUrlName->setMaxLength(100);
  seSeq = new QSpinBox;
  seSeq->setRange(0, 9999);
  cbType = new QComboBox;
  cbType->addItems(kUrlTypes);
  auto* form = new QFormLayout;
  form->addRow("网址：", eUrl);
  form->addRow("名子：", eUrlName);
  form->addRow("序号：", seSeq);
  form->addRow("类型：", cbType);
  auto* v = new QVBoxLayout(this);
  v->addLayout(form);
  v->addWidget(okCancel(this, BTOK, BTCancel));
  resize(360, sizeHint().height());
}

TFset::TFset(Database& db, QWidget* parent) : QDialog(parent), db_(db) {
  setWindowTitle("网址配置");
  resize(480, 320);
  LVUsers = makeList(this, {"名字", "网址", "序号"});
  LVUsers->setColumnWidth(0, 120);
  LVUsers->setColumnWidth(1, 240);
  auto* menu = new QMenu(this);
  menu->addAction("新建(&N)...", this, &TFset::NNewEmployee2Click);
  // Links are only added here; removing and editing them is not offered.
  menu->addAction("删除(&D)")->setEnabled(false);
  menu->addAction("属性(&R)")->setEnabled(false);
  connect(LVUsers, &QWidget::customContextMenuRequested, this,
          [this, menu](const QPoint& p) { menu->popup(LVUsers->viewport()->mapToGlobal(p)); });
  QPushButton *ok, *cancel;
  auto* v = new QVBoxLayout(this);
  v->addWidget(LVUsers);
  v->addWidget(okCancel(this, ok, cancel));
  // The list is loaded once here; links added later are put in by hand.
  reload();
}

void TFset::reload() {
  // Cleared before the read, so a failure leaves an empty list. The error goes to lastMessage only
  // and opens no box.
  LVUsers->clear();
  try {
    auto rows = db_.with([&](soci::session& session) { return OrgStore(session, db_.target().kind).urls(); });
    for (auto& r : rows) new QTreeWidgetItem(LVUsers, {q(r.name), q(r.url), QString::number(r.seq)});
  } catch (const std::exception& e) {
    lastMessage = "数据库操作失败：" + q(e.what());
  }
}

void TFset::NNewEmployee2Click() {
  TFUrl f("新建", this);
  // The same rule as TFDept::execDialog(): with answer set the callback decides and the dialog is
  // not shown.
  if ((answer ? (answer(f) ? QDialog::Accepted : QDialog::Rejected) : f.exec()) != QDialog::Accepted) return;
  UrlRow row{0, s(f.eUrl->text().trimmed()), s(f.eUrlName->text().trimmed()), f.seSeq->value(), f.cbType->currentIndex()};
  try {
    db_.with([&](soci::session& session) { OrgStore(session, db_.target().kind).addUrl(row); });
  } catch (const std::exception& e) {
    lastMessage = q(e.what());
    if (!answer) QMessageBox::information(this, "提示", lastMessage);
    // Returning here keeps a refused link, such as a duplicate address, out of the list.
    return;
  }
  // The new link is shown on top for now; the next reload() uses the order that urls() returns.
  LVUsers->insertTopLevelItem(0, new QTreeWidgetItem({q(row.name), q(row.url), QString::number(row.seq)}));
}

}  // namespace mirelo::server

/*
 * Builds the picker dialog around a private ContactTreeModel, so ticks and view changes here leave
 * the main tree alone. The constructor only wires things up; the tree is first filled in
 * showEvent, when the caller has set PickMode and PickScope. The three view buttons and showEvent
 * share rebuild, and the ticks stay in the model for the caller to read after the dialog closes.
 */
#include "client/contacts/ui/sel_user_form.h"

#include <QHBoxLayout>
#include <QPushButton>
#include <QVBoxLayout>

#include "client/contacts/directory.h"
#include "client/contacts/ui/contact_tree_view.h"

namespace mirelo::client {

TSelUserForm::TSelUserForm(Directory& directory, SettingsStore* store, const QString& loginName, QWidget* parent)
    : QDialog(parent), model_(std::make_unique<ContactTreeModel>(directory)) {
  setObjectName("TSelUserForm");
  setWindowTitle(QStringLiteral("选择用户"));
  setModal(true);
  setWindowFlag(Qt::WindowStaysOnTopHint, true);
  setWindowFlag(Qt::WindowContextHelpButtonHint, false);
  resize(300, 440);
  setFont(contactTreeFont());

  model_->setGroupStore(store, loginName);
  model_->setPickerStyle(true);
  selUserList = new ContactTreeView(this);
  selUserList->setObjectName("selUserList");
  selUserList->setContactModel(model_.get());
  // A click on a check box selects its node as well.
  connect(selUserList, &QAbstractItemView::clicked, selUserList, [this](const QModelIndex& i) {
    selUserList->setCurrentIndex(i);
  });
  // Presence and names change while the picker is open: its copies follow.
  connect(&directory, &Directory::accountChanged, model_.get(), &ContactTreeModel::accountChanged);

  const auto button = [this](const char* name, const QString& text) {
    auto* b = new QPushButton(text, this);
    b->setObjectName(name);
    // Buttons in a dialog are auto-default, so a focused view button would take the Enter key;
    // with this off, Enter stays with BtnOk.
    b->setAutoDefault(false);
    return b;
  };
  BtnTree = button("BtnTree", QStringLiteral("树形"));
  BtnOnOrOff = button("BtnOnOrOff", QStringLiteral("在线/离线"));
  BtnGroup = button("BtnGroup", QStringLiteral("本部门"));
  BtnOk = button("BtnOk", QStringLiteral("确定"));
  BtnCancel = button("BtnCancel", QStringLiteral("取消"));
  BtnOk->setDefault(true);

  auto* views = new QHBoxLayout;
  views->setSpacing(6);
  views->addWidget(BtnTree);
  views->addWidget(BtnOnOrOff);
  views->addWidget(BtnGroup);
  views->addStretch(1);
  auto* answer = new QHBoxLayout;
  answer->addStretch(1);
  answer->addWidget(BtnOk);
  answer->addWidget(BtnCancel);
  auto* v = new QVBoxLayout(this);
  v->setContentsMargins(8, 8, 8, 8);
  v->setSpacing(6);
  v->addWidget(selUserList, 1);
  v->addLayout(views);
  v->addLayout(answer);

  connect(BtnTree, &QPushButton::clicked, this, [this] { rebuild(ViewStyle::Tree); });
  connect(BtnOnOrOff, &QPushButton::clicked, this, [this] { rebuild(ViewStyle::OnOrOff); });
  connect(BtnGroup, &QPushButton::clicked, this, [this] { rebuild(ViewStyle::Group); });
  connect(BtnOk, &QPushButton::clicked, this, &QDialog::accept);
  connect(BtnCancel, &QPushButton::clicked, this, &QDialog::reject);
}

TSelUserForm::~TSelUserForm() = default;

// Unchecking comes after the build so that it reaches the new nodes. Changing the view therefore
// starts the choice afresh.
void TSelUserForm::rebuild(ViewStyle view) {
  model_->BuildContactTree(view, true, PickMode, PickScope);
  model_->uncheckAll();
}

// Reads the public fields late, since callers set them after construction. With kPickDepartments
// just the tree button stays visible, as the other two views are of no use without accounts.
// Filling the tree before the base call means the dialog appears complete.
void TSelUserForm::showEvent(QShowEvent* e) {
  const bool departmentsOnly = PickMode == kPickDepartments;
  BtnOnOrOff->setVisible(!departmentsOnly);
  BtnGroup->setVisible(!departmentsOnly);
  rebuild(ViewStyle::Tree);
  QDialog::showEvent(e);
}

}  // namespace mirelo::client

// The recipient picker TSelUserForm ("选择用户"): the organisation as a tree with check boxes, in
// the three views, limited by PickMode and PickScope, working on its own copies of the records.
// Callers set PickMode and PickScope, exec() it, and read checkedNodes() after "确定". Main thread.
#pragma once

#include <QDialog>
#include <vector>

#include "client/contacts/contact_tree.h"

class QPushButton;

namespace mirelo::client {

class ContactTreeView;
class Directory;

class TSelUserForm : public QDialog {
  Q_OBJECT
 public:
  // `store`/`loginName`: where the group view reads the local groups (may be nullptr).
  TSelUserForm(Directory& directory, SettingsStore* store, const QString& loginName, QWidget* parent = nullptr);
  ~TSelUserForm() override;

  int PickMode = 0;
  int PickScope = 0;

  // Every checked node, depth first, with its kind and a copy of its record.
  std::vector<ContactTreeModel::Picked> checkedNodes() const { return model_->checkedNodes(); }

  ContactTreeModel& model() { return *model_; }
  ContactTreeView* selUserList = nullptr;
  QPushButton* BtnTree = nullptr;
  QPushButton* BtnOnOrOff = nullptr;
  QPushButton* BtnGroup = nullptr;
  QPushButton* BtnOk = nullptr;
  QPushButton* BtnCancel = nullptr;

 protected:
  void showEvent(QShowEvent* e) override;

 private:
  void rebuild(ViewStyle view);
  std::unique_ptr<ContactTreeModel> model_;
};

}  // namespace mirelo::client

// The contact tree window control (TrevUserList): draws a ContactTreeModel with the tree's colours
// and fonts, indents by 28 pixels, is read-only, selects on right click and shows the hover hint
// (name and job level) beside the node's text. Main thread only.
#pragma once

#include <QTreeView>
#include <cstdint>

namespace mirelo::client {

class ContactTreeModel;

// The Chinese UI font of the trees: "宋体" 9 points, with a CJK family present on this machine as
// the fallback.
QFont contactTreeFont();

class ContactTreeView : public QTreeView {
  Q_OBJECT
 public:
  explicit ContactTreeView(QWidget* parent = nullptr);

  // Shows `model` (not owned). After each build the nodes the model marks expanded are expanded.
  void setContactModel(ContactTreeModel* model);
  ContactTreeModel* contactModel() const { return model_; }

  // UserID of the selected account node, or 0.
  std::int32_t selectedAccount() const;

 signals:
  // Double click on an account node.
  void accountActivated(std::int32_t userId);
  // The selection moved to an account node (its UserID) or elsewhere (0).
  void selectedAccountChanged(std::int32_t userId);
  // Right click (after selecting the node under the mouse), in global coordinates.
  void contextMenuRequested(const QPoint& globalPos);

 protected:
  void mousePressEvent(QMouseEvent* e) override;
  void mouseDoubleClickEvent(QMouseEvent* e) override;
  void contextMenuEvent(QContextMenuEvent* e) override;
  bool viewportEvent(QEvent* e) override;
  void currentChanged(const QModelIndex& current, const QModelIndex& previous) override;

 private:
  void applyExpansion();
  ContactTreeModel* model_ = nullptr;
  QPersistentModelIndex hintNode_;
};

}  // namespace mirelo::client

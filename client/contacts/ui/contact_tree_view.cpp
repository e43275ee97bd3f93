#include "client/contacts/ui/contact_tree_view.h"

#include "client/contacts/contact_tree.h"

namespace mirelo::client {

QFont contactTreeFont() { return QFont(); }
ContactTreeView::ContactTreeView(QWidget* parent) : QTreeView(parent) { setObjectName("TrevUserList"); }
void ContactTreeView::setContactModel(ContactTreeModel* m) { model_ = m; setModel(m); }
std::int32_t ContactTreeView::selectedAccount() const { return 0; }
void ContactTreeView::mousePressEvent(QMouseEvent* e) { QTreeView::mousePressEvent(e); }
void ContactTreeView::mouseDoubleClickEvent(QMouseEvent* e) { QTreeView::mouseDoubleClickEvent(e); }
bool ContactTreeView::viewportEvent(QEvent* e) { return QTreeView::viewportEvent(e); }
void ContactTreeView::currentChanged(const QModelIndex& c, const QModelIndex& p) { QTreeView::currentChanged(c, p); }
void ContactTreeView::applyExpansion() {}

}  // namespace mirelo::client

/*
 * Draws the contact tree and turns mouse and selection events into signals that carry a UserID.
 * The model holds the expansion state: opening or closing a node writes ExpandedRole, and
 * applyExpansion reads it back after a build, so a rebuilt tree looks as it did. Node kind, ID and
 * hint are likewise read through model roles, and 0 stands for no account wherever an ID is
 * reported.
 */
#include "client/contacts/ui/contact_tree_view.h"

#include <QContextMenuEvent>
#include <QHelpEvent>
#include <QMouseEvent>
#include <QStyledItemDelegate>
#include <QToolTip>
#include <functional>

#include "client/contacts/contact_tree.h"

namespace mirelo::client {
namespace {

// Selected nodes white and bold; categories and departments bold in the main tree; every other
// colour comes from the model.
class NodeDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;

 protected:
  void initStyleOption(QStyleOptionViewItem* o, const QModelIndex& index) const override {
    // The base class fills the option from the model first; done later, it would overwrite the
    // font set here.
    QStyledItemDelegate::initStyleOption(o, index);
    const auto kind = static_cast<NodeKind>(index.data(ContactTreeModel::KindRole).toInt());
    // Null when the view shows some other kind of model, which then gets the main tree's rules.
    const auto* m = qobject_cast<const ContactTreeModel*>(index.model());
    const bool picker = m && m->pickerStyle();
    const bool selected = o->state & QStyle::State_Selected;
    if (selected) {
      o->palette.setColor(QPalette::HighlightedText, Qt::white);
      o->font.setBold(true);
    } else if (!picker && mainTreeNodeBold(kind)) {
      o->font.setBold(true);
    }
  }
  QSize sizeHint(const QStyleOptionViewItem& o, const QModelIndex& index) const override {
    QSize s = QStyledItemDelegate::sizeHint(o, index);
    s.setHeight(std::max(s.height(), 20));  // room for the 16 px icons and the CJK glyphs
    return s;
  }
};

}  // namespace

QFont contactTreeFont() {
  QFont f;
  f.setFamilies({QStringLiteral("宋体"), QStringLiteral("SimSun"), QStringLiteral("WenQuanYi Micro Hei"),
                 QStringLiteral("Noto Sans CJK SC")});
  f.setPointSize(9);
  return f;
}

ContactTreeView::ContactTreeView(QWidget* parent) : QTreeView(parent) {
  setObjectName("TrevUserList");
  setHeaderHidden(true);
  setIndentation(28);
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  setSelectionMode(QAbstractItemView::SingleSelection);
  // The view measures one row and uses that height for the rest, which fits the delegate's fixed
  // minimum.
  setUniformRowHeights(true);
  setRootIsDecorated(true);
  setExpandsOnDoubleClick(true);
  setIconSize(QSize(16, 16));
  setFont(contactTreeFont());
  setMouseTracking(true);
  setItemDelegate(new NodeDelegate(this));
  QPalette p = palette();
  p.setColor(QPalette::Highlight, QColor(0x2F, 0x6F, 0xC8));
  p.setColor(QPalette::Inactive, QPalette::Highlight, QColor(0x2F, 0x6F, 0xC8));
  p.setColor(QPalette::HighlightedText, Qt::white);
  p.setColor(QPalette::Inactive, QPalette::HighlightedText, Qt::white);
  setPalette(p);
  connect(this, &QTreeView::expanded, this, [this](const QModelIndex& i) {
    if (model_) model_->setData(i, true, ContactTreeModel::ExpandedRole);
  });
  connect(this, &QTreeView::collapsed, this, [this](const QModelIndex& i) {
    if (model_) model_->setData(i, false, ContactTreeModel::ExpandedRole);
  });
}

// Leaves the old model before taking the new one, so the old model must still exist at this call.
// The last applyExpansion covers a model that was built before it was handed over and will not
// emit built for that content.
void ContactTreeView::setContactModel(ContactTreeModel* model) {
  if (model_) disconnect(model_, nullptr, this, nullptr);
  model_ = model;
  setModel(model);
  if (!model) return;
  connect(model, &ContactTreeModel::built, this, &ContactTreeView::applyExpansion);
  // A reset drops the current index without a currentChanged call, so listeners are told here.
  connect(model, &QAbstractItemModel::modelReset, this, [this] { emit selectedAccountChanged(0); });
  applyExpansion();
}

// Walks the tree depth first and goes into collapsed nodes too: an expanded department inside a
// collapsed parent is then already open when the user opens the parent.
void ContactTreeView::applyExpansion() {
  if (!model_) return;
  std::function<void(const QModelIndex&)> walk = [&](const QModelIndex& parent) {
    for (int r = 0; r < model_->rowCount(parent); ++r) {
      const QModelIndex i = model_->index(r, 0, parent);
      if (model_->rowCount(i) == 0) continue;
      if (i.data(ContactTreeModel::ExpandedRole).toBool()) expand(i);
      walk(i);
    }
  };
  walk({});
  // Nothing selected after a build; the own node in sight.
  clearSelection();
  // Clearing the selection leaves the current index in place, and keyboard movement would start
  // from it.
  setCurrentIndex({});
  // scrollTo opens collapsed parents of the own node, and the expanded handler then records them
  // in the model as open.
  if (const QModelIndex own = model_->ownAccountIndex(); own.isValid()) scrollTo(own);
}

std::int32_t ContactTreeView::selectedAccount() const {
  const QModelIndex i = currentIndex();
  // The current index can outlast the selection, for example after a Ctrl+click that deselects the
  // node, so both are checked.
  if (!i.isValid() || !selectionModel()->isSelected(i)) return 0;
  if (static_cast<NodeKind>(i.data(ContactTreeModel::KindRole).toInt()) != NodeKind::Account) return 0;
  return i.data(ContactTreeModel::UserIdRole).toInt();
}

// A right press selects the node under the mouse and stops there, without reaching the base class,
// so it cannot toggle a check box or a branch. On empty space the current node stays as it was.
void ContactTreeView::mousePressEvent(QMouseEvent* e) {
  if (e->button() == Qt::RightButton) {
    const QModelIndex i = indexAt(e->position().toPoint());
    if (i.isValid()) setCurrentIndex(i);
    e->accept();
    return;
  }
  QTreeView::mousePressEvent(e);
}

void ContactTreeView::contextMenuEvent(QContextMenuEvent* e) {
  emit contextMenuRequested(e->globalPos());
  e->accept();
}

// Double clicks on accounts end here; those on other nodes go to the base class, which opens or
// closes the branch.
void ContactTreeView::mouseDoubleClickEvent(QMouseEvent* e) {
  const QModelIndex i = indexAt(e->position().toPoint());
  if (e->button() == Qt::LeftButton && i.isValid() &&
      static_cast<NodeKind>(i.data(ContactTreeModel::KindRole).toInt()) == NodeKind::Account) {
    emit accountActivated(i.data(ContactTreeModel::UserIdRole).toInt());
    e->accept();
    return;
  }
  QTreeView::mouseDoubleClickEvent(e);
}

bool ContactTreeView::viewportEvent(QEvent* e) {
  if (e->type() != QEvent::ToolTip) return QTreeView::viewportEvent(e);
  auto* he = static_cast<QHelpEvent*>(e);
  const QModelIndex i = indexAt(he->pos());
  const QString hint = i.isValid() ? i.data(ContactTreeModel::HintRole).toString() : QString();
  if (hint.isEmpty()) {
    // Forgetting the node lets its hint appear again when the mouse returns to it.
    hintNode_ = QPersistentModelIndex();
    QToolTip::hideText();
    return true;
  }
  // Showing the same hint again at small mouse movements is avoided. The persistent index becomes
  // invalid when the model is reset, so an old node cannot match a new one.
  if (hintNode_ == i && QToolTip::isVisible()) return true;
  hintNode_ = i;
  // Beside the node's text, 5 pixels to its right.
  QFont f = font();
  // Measured in bold, the wider form a node may be drawn in, so the hint does not cover the text.
  // With the row's left edge at 56, a 16 pixel icon and 60 pixels of text, textRight is 140 and
  // the hint starts at 145.
  f.setBold(true);
  const QRect r = visualRect(i);
  const int textRight = r.left() + iconSize().width() + 8 + QFontMetrics(f).horizontalAdvance(i.data().toString());
  QToolTip::showText(viewport()->mapToGlobal(QPoint(textRight + 5, r.top())), hint, viewport());
  return true;
}

void ContactTreeView::currentChanged(const QModelIndex& current, const QModelIndex& previous) {
  QTreeView::currentChanged(current, previous);
  const bool account = current.isValid() &&
                       static_cast<NodeKind>(current.data(ContactTreeModel::KindRole).toInt()) == NodeKind::Account;
  emit selectedAccountChanged(account ? current.data(ContactTreeModel::UserIdRole).toInt() : 0);
}

}  // namespace mirelo::client

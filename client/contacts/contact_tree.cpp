/*
 * Keeps departments, accounts and categories as a tree of owned nodes and serves it to Qt views
 * through the item model interface. A build resets the model, discards the old nodes, runs one of
 * three builders and then emits built(). The builders file each account node under its user ID, so
 * a later presence change goes straight to the nodes concerned, which take a new icon and text and
 * move within the tree. Nodes hold positions in the record lists instead of copies, so those lists
 * must keep their order between builds. Icons come from files or are painted, and are cached by
 * index.
 */
#include "client/contacts/contact_tree.h"

#include <QFile>
#include <QPainter>
#include <QPainterPath>
#include <algorithm>
#include <unordered_set>

#include "client/contacts/directory.h"
#include "client/core/settings_store.h"

namespace mirelo::client {

// ---------------------------------------------------------------------------------------------
// Icons

namespace {

// A function-local static is created on first use, so the folder can be set or read whatever the
// order in which other static objects are initialised.
QString& iconDir() {
  static QString dir;
  return dir;
}

// All the drawing helpers work on a 16 x 16 grid; paintIcon() scales the painter to the real size.
void drawPerson(QPainter& g, const QColor& body) {
  g.setPen(QPen(body.darker(160), 1.0));
  g.setBrush(body);
  g.drawEllipse(QRectF(5.0, 1.5, 6.0, 6.0));
  QPainterPath shoulders;
  shoulders.moveTo(2.0, 15.0);
  shoulders.cubicTo(2.0, 9.5, 14.0, 9.5, 14.0, 15.0);
  shoulders.closeSubpath();
  g.drawPath(shoulders);
}

// The disc runs from 9 to 15.5 in both directions, so its centre is 12.25, and the strokes are
// laid out around that point. It overlaps the figure and has to be drawn after it.
void drawBadge(QPainter& g, const QColor& c, bool minus) {
  g.setPen(QPen(Qt::white, 1.0));
  g.setBrush(c);
  g.drawEllipse(QRectF(9.0, 9.0, 6.5, 6.5));
  g.setPen(QPen(Qt::white, 1.2));
  if (minus) {
    g.drawLine(QPointF(10.6, 12.25), QPointF(13.9, 12.25));
  } else {  // clock hands
    g.drawLine(QPointF(12.25, 10.4), QPointF(12.25, 12.4));
    g.drawLine(QPointF(12.25, 12.4), QPointF(13.8, 12.4));
  }
}

void drawFolder(QPainter& g, bool open) {
  const QColor paper(0xF2, 0xC1, 0x4E), edge(0xB0, 0x80, 0x20);
  g.setPen(QPen(edge, 1.0));
  g.setBrush(paper.darker(110));
  QPainterPath back;
  back.moveTo(1.5, 3.5);
  back.lineTo(6.0, 3.5);
  back.lineTo(7.5, 5.0);
  back.lineTo(14.5, 5.0);
  back.lineTo(14.5, 13.5);
  back.lineTo(1.5, 13.5);
  back.closeSubpath();
  g.drawPath(back);
  g.setBrush(paper);
  QPainterPath front;
  // The open flap keeps its width of 12 but its top edge sits 2 units to the right of its base,
  // which makes it look tilted forward.
  if (open) {
    front.moveTo(3.5, 7.0);
    front.lineTo(15.5, 7.0);
    front.lineTo(13.5, 13.5);
    front.lineTo(1.5, 13.5);
  } else {
    front.moveTo(1.5, 6.5);
    front.lineTo(14.5, 6.5);
    front.lineTo(14.5, 13.5);
    front.lineTo(1.5, 13.5);
  }
  front.closeSubpath();
  g.drawPath(front);
}

void drawCategory(QPainter& g, bool expanded) {
  // Two people side by side on a soft disc; the expanded form is the brighter one.
  g.setPen(Qt::NoPen);
  g.setBrush(expanded ? QColor(0x46, 0x4A, 0x93, 60) : QColor(0x80, 0x80, 0x80, 50));
  g.drawEllipse(QRectF(0.5, 0.5, 15.0, 15.0));
  const QColor back = expanded ? QColor(0x7A, 0x80, 0xC8) : QColor(0xA0, 0xA0, 0xA8);
  const QColor front = expanded ? QColor(0x46, 0x4A, 0x93) : QColor(0x70, 0x70, 0x78);
  // Each figure gets its own save and restore; without them the second would inherit the first
  // one's offset and scale. The translation comes before the scaling, so it counts in full grid
  // units: x = 2 of the back figure lands at 3 + 0.8 * 2 = 4.6.
  g.save();
  g.translate(3.0, -0.5);
  g.scale(0.8, 0.8);
  drawPerson(g, back);
  g.restore();
  g.save();
  g.translate(-0.5, 3.0);
  g.scale(0.8, 0.8);
  drawPerson(g, front);
  g.restore();
}

QPixmap paintIcon(int index, int size) {
  QPixmap p(size, size);
  // A new pixmap has undefined contents, so it is cleared before painting on it.
  p.fill(Qt::transparent);
  QPainter g(&p);
  g.setRenderHint(QPainter::Antialiasing);
  g.scale(size / 16.0, size / 16.0);
  switch (index) {
    case kIconDeptCollapsed: drawFolder(g, false); break;
    case kIconDeptExpanded: drawFolder(g, true); break;
    case kIconCategoryExpanded: drawCategory(g, true); break;
    case kIconCategoryCollapsed: drawCategory(g, false); break;
    case kIconOnline: drawPerson(g, QColor(0x2E, 0xA0, 0x43)); break;
    case kIconAway:
      drawPerson(g, QColor(0x2E, 0xA0, 0x43));
      drawBadge(g, QColor(0xE8, 0xA3, 0x17), false);
      break;
    case kIconBusy:
      drawPerson(g, QColor(0x2E, 0xA0, 0x43));
      drawBadge(g, QColor(0xD6, 0x3A, 0x3A), true);
      break;
    // kIconOffline and any index without a case of its own get the plain grey figure.
    default: drawPerson(g, QColor(0xB4, 0xB4, 0xB4)); break;
  }
  return p;
}

}  // namespace

const ContactIcons& ContactIcons::shared() {
  static ContactIcons s;
  return s;
}

// Emptying the cache makes the next icon() call look for files again; otherwise an icon already
// painted or loaded would hide the one in the new folder. QIcon copies handed out earlier do not
// change.
void ContactIcons::setSearchDir(const QString& dir) {
  iconDir() = dir;
  const_cast<ContactIcons&>(shared()).cache_.clear();
}

// The built-in resource wins over the search folder, and painting is the last resort. The result
// is cached in each case, so a file that appears later is only noticed after setSearchDir().
QIcon ContactIcons::icon(int index) const {
  auto it = cache_.find(index);
  if (it != cache_.end()) return it->second;
  QIcon icon;
  const QString name = QStringLiteral("tree-%1.png").arg(index);
  for (const QString& path : {QStringLiteral(":/icons/") + name, iconDir().isEmpty() ? QString() : iconDir() + '/' + name})
    if (!path.isEmpty() && QFile::exists(path)) {
      icon = QIcon(path);
      break;
    }
  if (icon.isNull()) {
    // Two sizes let QIcon serve high-density screens without enlarging the small one.
    icon.addPixmap(paintIcon(index, 16));
    icon.addPixmap(paintIcon(index, 32));
  }
  cache_.emplace(index, icon);
  return icon;
}

// ---------------------------------------------------------------------------------------------
// Nodes

struct ContactTreeModel::Node {
  // Not owning; null only for the root and for a node not yet attached.
  Node* parent = nullptr;
  // Held by pointer so that a node keeps its address when the list grows or rows move: model
  // indexes, byUser_ and the root pointers all store raw node addresses.
  std::vector<std::unique_ptr<Node>> children;
  NodeKind kind = NodeKind::Category;
  QString text;
  int icon = kIconOffline;  // account nodes; departments and categories follow `expanded`
  std::int32_t id = 0;      // UserID or DeptID
  // The default fails the range checks in record() and dept(), so a node without a record yields
  // nullptr.
  std::size_t rec = SIZE_MAX;  // index of the record in the list the tree was built from
  bool expanded = false;
  bool checked = false;
};

ContactTreeModel::ContactTreeModel(Directory& directory, QObject* parent)
    : QAbstractItemModel(parent), directory_(directory), root_(std::make_unique<Node>()) {
  // Nodes on the directory's own lists lose their records when it is cleared, so they go too. A
  // tree on private copies still has its records and stays.
  connect(&directory_, &Directory::cleared, this, [this] {
    if (!private_) clear();
  });
}

// Defined here because destroying the unique_ptr to Node needs the complete type, which the header
// only declares.
ContactTreeModel::~ContactTreeModel() = default;

// The store is not owned and has to outlive its use here. The change shows at the next build of
// the group view.
void ContactTreeModel::setGroupStore(SettingsStore* store, const QString& loginName) {
  store_ = store;
  login_ = loginName;
}

void ContactTreeModel::setPickerStyle(bool picker) { picker_ = picker; }

// Node positions refer to whichever list this returns, so private_ may only change together with a
// rebuild.
const std::vector<TEmployeeInfo>& ContactTreeModel::accounts() const {
  return private_ ? ownAccounts_ : directory_.accounts();
}
const std::vector<TDeptInfo>& ContactTreeModel::depts() const { return private_ ? ownDepts_ : directory_.depts(); }

const TEmployeeInfo* ContactTreeModel::record(const Node* n) const {
  if (!n || n->kind != NodeKind::Account || n->rec >= accounts().size()) return nullptr;
  return &accounts()[n->rec];
}

// An invalid index stands for the invisible root, as Qt expects; indexOf() is the reverse and
// gives an invalid index for the root.
ContactTreeModel::Node* ContactTreeModel::nodeOf(const QModelIndex& index) const {
  return index.isValid() ? static_cast<Node*>(index.internalPointer()) : root_.get();
}

// Searches the siblings, since rows shift with every move and are not stored. The node must have a
// parent, so the root may not be passed.
int ContactTreeModel::rowOf(const Node* n) const {
  const auto& siblings = n->parent->children;
  for (std::size_t i = 0; i < siblings.size(); ++i)
    if (siblings[i].get() == n) return static_cast<int>(i);
  return -1;
}

QModelIndex ContactTreeModel::indexOf(const Node* n) const {
  if (!n || n == root_.get() || !n->parent) return {};
  return createIndex(rowOf(n), 0, const_cast<Node*>(n));
}

// Sends no signals and is therefore only for use inside a model reset. The parent owns the node;
// the caller fills in id and rec through the returned pointer.
ContactTreeModel::Node* ContactTreeModel::addNode(Node* parent, NodeKind kind, const QString& text, int icon,
                                                  bool first) {
  auto node = std::make_unique<Node>();
  node->parent = parent;
  node->kind = kind;
  node->text = text;
  node->icon = icon;
  Node* raw = node.get();
  if (first)
    parent->children.insert(parent->children.begin(), std::move(node));
  else
    parent->children.push_back(std::move(node));
  return raw;
}

void ContactTreeModel::moveNode(Node* n, Node* newParent, bool toFront) {
  Node* oldParent = n->parent;
  const int from = rowOf(n);
  if (from < 0) return;
  const int count = static_cast<int>(newParent->children.size());
  // Already in place: nothing to move (and nothing to signal).
  if (oldParent == newParent && ((toFront && from == 0) || (!toFront && from == count - 1))) return;
  // Qt counts the target row before the node is taken out. Moving row 1 of 5 to the end of the
  // same parent passes 5, although the node ends up in row 4.
  int to = toFront ? 0 : count;
  if (!building_) {
    // Qt refuses an invalid move, such as one below the node itself; nothing has been touched by
    // then, so returning leaves the tree intact.
    if (!beginMoveRows(indexOf(oldParent), from, from, indexOf(newParent), to)) return;
  }
  // Ownership is taken first, because erasing the slot would otherwise delete the node.
  std::unique_ptr<Node> owned = std::move(oldParent->children[from]);
  oldParent->children.erase(oldParent->children.begin() + from);
  n->parent = newParent;
  if (toFront)
    newParent->children.insert(newParent->children.begin(), std::move(owned));
  else
    newParent->children.push_back(std::move(owned));
  if (!building_) endMoveRows();
}

// Reads the record again and derives icon, text and position from it, so the record has to be
// updated before the call. Without online and offline roots the node stays with its parent. In the
// tree view this puts online accounts ahead of the subdepartments and offline ones behind them.
void ContactTreeModel::refreshNode(Node* n) {
  const TEmployeeInfo* r = record(n);
  if (!r) return;
  const PresenceInfo info = presenceInfo(r->StateText);
  n->icon = info.treeIcon;
  n->text = contactNodeText(*r);
  n->id = r->UserID;
  if (!building_) {
    // The index is taken and signalled before the move, while the row is still the one the view
    // knows.
    const QModelIndex i = indexOf(n);
    emit dataChanged(i, i);
  }
  if (n->icon == kIconOffline)
    moveNode(n, offlineRoot_ ? offlineRoot_ : n->parent, false);
  else
    moveNode(n, onlineRoot_ ? onlineRoot_ : n->parent, true);
}

// ---------------------------------------------------------------------------------------------
// Building

void ContactTreeModel::clear() {
  beginResetModel();
  root_ = std::make_unique<Node>();
  // These and byUser_ point into the tree just destroyed, so they have to be emptied before views
  // query the model again.
  onlineRoot_ = offlineRoot_ = ownNode_ = nullptr;
  byUser_.clear();
  endResetModel();
}

void ContactTreeModel::BuildContactTree(ViewStyle view, bool privateCopies, int pickMode, int pickScope) {
  view_ = view;
  pickMode_ = pickMode;
  pickScope_ = pickScope;

  // 1. The filter set.
  std::optional<std::set<std::int32_t>> filter;
  // Either value alone switches the filter off. Otherwise the own department is kept, with
  // everything below it only for kScopeDeptSubtree. With no own account the filter starts from
  // department 0.
  if (pickMode != kPickEverything && pickScope != kScopeOrganisation) {
    const TEmployeeInfo* me = directory_.MyAccount();
    const std::int32_t own = me ? me->DeptID : 0;
    filter = pickScope == kScopeDeptSubtree ? directory_.CollectDeptSubtree(own) : std::set<std::int32_t>{own};
  }
  const auto inFilter = [&](std::int32_t deptId) { return !filter || filter->count(deptId) > 0; };

  beginResetModel();
  // Until this is cleared, moveNode() and refreshNode() send no signals; row moves may not be
  // announced inside a reset.
  building_ = true;
  // 2. Private copies.
  private_ = privateCopies;
  // The copies have to be complete before a builder runs, since nodes store positions in the
  // filtered lists, not in the directory's. A build without private copies just drops the old
  // ones.
  ownAccounts_.clear();
  ownDepts_.clear();
  if (privateCopies) {
    if (pickMode != kPickDepartments)
      for (const TEmployeeInfo& e : directory_.accounts())
        if (inFilter(e.DeptID)) ownAccounts_.push_back(e);
    for (const TDeptInfo& d : directory_.depts())
      if (inFilter(d.DeptID)) ownDepts_.push_back(d);
  }
  // 3. Clear.
  root_ = std::make_unique<Node>();
  onlineRoot_ = offlineRoot_ = ownNode_ = nullptr;
  byUser_.clear();

  // Null means no filter. The pointer refers to a local and is valid only during this call.
  const std::set<std::int32_t>* f = filter ? &*filter : nullptr;
  switch (view) {
    case ViewStyle::Tree: buildTree(f); break;
    case ViewStyle::OnOrOff: buildOnOrOff(f); break;
    case ViewStyle::Group: buildGroups(f); break;
  }
  building_ = false;
  endResetModel();
  // Sent after the reset has ended, so that receivers can ask for indexes of the new nodes.
  emit built();
}

void ContactTreeModel::buildTree(const std::set<std::int32_t>* filter) {
  const auto& ds = depts();
  const auto& as = accounts();
  const auto inFilter = [&](std::int32_t deptId) { return !filter || filter->count(deptId) > 0; };

  // (a) every department a root, in list order; the first department of each DeptID is the one
  // found by ID.
  std::vector<Node*> deptNodes(ds.size(), nullptr);
  std::unordered_map<std::int32_t, Node*> firstById;
  for (std::size_t i = 0; i < ds.size(); ++i) {
    // A filtered department leaves a null entry, which the second pass skips.
    if (!inFilter(ds[i].DeptID)) continue;
    Node* n = addNode(root_.get(), NodeKind::Department, QString::fromStdString(ds[i].DeptName), kIconDeptCollapsed, false);
    n->id = ds[i].DeptID;
    n->rec = i;
    deptNodes[i] = n;
    firstById.emplace(ds[i].DeptID, n);
  }
  // (b) each department becomes the last child of its parent; one whose PID names none stays a
  // root. A move that would hang a department below itself (a PID cycle) is skipped.
  for (std::size_t i = 0; i < ds.size(); ++i) {
    Node* n = deptNodes[i];
    if (!n) continue;
    // Filtered departments are missing here too, so with only department 12 in scope it is shown
    // as a root even if its parent exists in the directory.
    auto it = firstById.find(ds[i].PID);
    if (it == firstById.end()) continue;
    Node* target = it->second;
    // Walks up from the target looking for the node itself. If A names B and B names A, A is moved
    // below B first; then B's target A has B above it, so B stays a root. A department naming
    // itself is caught at the first step.
    bool cycle = false;
    for (Node* p = target; p; p = p->parent)
      if (p == n) cycle = true;
    if (cycle) continue;
    moveNode(n, target, false);
    target->expanded = false;
  }
  // (c) accounts from the last to the first, each the first child of its department, then moved
  // by its presence; accounts of unknown departments are not shown.
  if (pickMode_ != kPickDepartments) {
    // The own account is recognised by the address of its record, which works only on the
    // directory's own list and not on copies.
    const TEmployeeInfo* me = private_ ? nullptr : directory_.MyAccount();
    // For A online, B offline, C online, D offline, the loop runs D, C, B, A and ends with A, C,
    // D, B: online accounts in list order, offline ones reversed. The condition also handles an
    // empty list without the unsigned counter wrapping.
    for (std::size_t k = as.size(); k-- > 0;) {
      if (!inFilter(as[k].DeptID)) continue;
      auto it = firstById.find(as[k].DeptID);
      if (it == firstById.end()) continue;
      Node* n = addNode(it->second, NodeKind::Account, QString::fromStdString(as[k].UserName), kIconOffline, true);
      n->rec = k;
      n->id = as[k].UserID;
      byUser_[n->id].push_back(n);
      if (me == &as[k]) ownNode_ = n;
      refreshNode(n);
    }
  }
  // (d) the own account's node is visible.
  for (Node* p = ownNode_ ? ownNode_->parent : nullptr; p && p != root_.get(); p = p->parent) p->expanded = true;
}

void ContactTreeModel::buildOnOrOff(const std::set<std::int32_t>* filter) {
  // Both roots must exist before the first account is added, because refreshNode() sorts the nodes
  // into them.
  onlineRoot_ = addNode(root_.get(), NodeKind::Category, QString::fromStdString(std::string(presence::kOnline)),
                        kIconCategoryExpanded, false);
  offlineRoot_ = addNode(root_.get(), NodeKind::Category, QStringLiteral("没有联机"), kIconCategoryExpanded, false);
  const auto& as = accounts();
  for (std::size_t k = 0; k < as.size(); ++k) {
    if (filter && !filter->count(as[k].DeptID)) continue;
    // Every account starts under the offline root, and refreshNode() brings those online to the
    // front of the other. For A online, B offline, C online, D offline this gives C, A and B, D.
    // Departments are not looked up, so accounts of unknown ones appear here, unlike in the tree
    // view.
    Node* n = addNode(offlineRoot_, NodeKind::Account, QString::fromStdString(as[k].UserName), kIconOffline, false);
    n->rec = k;
    n->id = as[k].UserID;
    byUser_[n->id].push_back(n);
    refreshNode(n);
  }
  // Both roots open: the people online are what the view is for.
  onlineRoot_->expanded = true;
  offlineRoot_->expanded = true;
}

void ContactTreeModel::buildGroups(const std::set<std::int32_t>* filter) {
  if (!store_ || login_.isEmpty()) return;
  const QString groupKey = login_ + QStringLiteral("/Group");
  // "本部门" holds exactly the own department's accounts: members who left it do not linger.
  if (const TEmployeeInfo* me = directory_.MyAccount()) {
    // Building this view therefore also writes to the store: the entry's name is the user ID, its
    // value the UserCode.
    const QString key = groupKey + '/' + kOwnDeptGroup;
    for (const QString& name : store_->names(key)) store_->remove(key, name);
    for (const TEmployeeInfo& e : directory_.accounts())
      if (e.DeptID == me->DeptID)
        store_->write(key, QString::number(e.UserID), QString::fromStdString(e.UserCode));
  }
  const auto& as = accounts();
  // Lets each group member be found without scanning all accounts. Records sharing a user ID are
  // all kept, and each gets its own node.
  std::unordered_map<std::int32_t, std::vector<std::size_t>> byId;
  for (std::size_t k = 0; k < as.size(); ++k)
    if (!filter || filter->count(as[k].DeptID)) byId[as[k].UserID].push_back(k);
  for (const QString& group : store_->subkeys(groupKey)) {
    Node* g = addNode(root_.get(), NodeKind::Category, group, kIconCategoryExpanded, false);
    g->expanded = true;
    for (const QString& name : store_->names(groupKey + '/' + group)) {
      bool ok = false;
      // The entry's name carries the ID; " 42 " is read as 42.
      const std::int32_t id = name.trimmed().toInt(&ok, 10);
      if (!ok) return;  // a value that is not a user ID ends the build; the groups so far stay
      auto it = byId.find(id);
      // Members with no matching account, or filtered out, are left out of the view but remain in
      // the store.
      if (it == byId.end()) continue;
      for (std::size_t k : it->second) {
        Node* n = addNode(g, NodeKind::Account, QString::fromStdString(as[k].UserName), kIconOffline, false);
        n->rec = k;
        n->id = id;
        // An account in several groups has a node in each, and all of them are filed here so that
        // a presence change reaches every one.
        byUser_[id].push_back(n);
        refreshNode(n);
      }
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Presence

void ContactTreeModel::RefreshContactNode(std::int32_t userId) {
  auto it = byUser_.find(userId);
  if (it == byUser_.end()) return;
  // Moving nodes changes neither byUser_ nor node addresses, so the list stays valid during the
  // loop.
  for (Node* n : it->second) refreshNode(n);
}

void ContactTreeModel::accountChanged(std::int32_t userId) {
  if (private_) {
    // If the directory no longer has the account, the copy and its nodes stay as they were.
    const TEmployeeInfo* src = directory_.FindAccount(userId);
    if (!src) return;
    for (TEmployeeInfo& e : ownAccounts_)
      if (e.UserID == userId) {
        // The copy is updated before the refresh below, which reads it. DeptID is not taken over,
        // so the node stays under its department until the next build.
        e.StateText = src->StateText;
        e.UserName = src->UserName;
        e.HasAudioDevice = src->HasAudioDevice;
        e.HasVideoDevice = src->HasVideoDevice;
        break;
      }
  }
  RefreshContactNode(userId);
}

// ---------------------------------------------------------------------------------------------
// Queries

QModelIndex ContactTreeModel::onlineRoot() const { return indexOf(onlineRoot_); }
QModelIndex ContactTreeModel::offlineRoot() const { return indexOf(offlineRoot_); }
QModelIndex ContactTreeModel::ownAccountIndex() const { return indexOf(ownNode_); }

// The rows are those of this moment; a later presence move makes the returned indexes stale.
QModelIndexList ContactTreeModel::accountIndexes(std::int32_t userId) const {
  QModelIndexList out;
  auto it = byUser_.find(userId);
  if (it != byUser_.end())
    for (const Node* n : it->second) out.push_back(indexOf(n));
  return out;
}

const TEmployeeInfo* ContactTreeModel::account(const QModelIndex& index) const {
  return index.isValid() ? record(nodeOf(index)) : nullptr;
}

const TDeptInfo* ContactTreeModel::dept(const QModelIndex& index) const {
  const Node* n = index.isValid() ? nodeOf(index) : nullptr;
  // The kind has to be checked first, because rec counts in the department list for departments
  // and in the account list for accounts.
  if (!n || n->kind != NodeKind::Department || n->rec >= depts().size()) return nullptr;
  return &depts()[n->rec];
}

NodeKind ContactTreeModel::kind(const QModelIndex& index) const {
  return index.isValid() ? nodeOf(index)->kind : NodeKind::Category;
}

QStringList ContactTreeModel::dump() const {
  QStringList out;
  // Visits collapsed nodes as well. A std::function is used because the lambda has to call itself.
  std::function<void(const Node*, int)> walk = [&](const Node* n, int depth) {
    for (const auto& c : n->children) {
      out << QString(depth * 2, ' ') + c->text;
      walk(c.get(), depth + 1);
    }
  };
  walk(root_.get(), 0);
  return out;
}

// ---------------------------------------------------------------------------------------------
// Check boxes

void ContactTreeModel::uncheckAll() {
  std::function<void(Node*)> walk = [&](Node* n) {
    n->checked = false;
    if (n->children.empty()) return;
    const QModelIndex parent = indexOf(n);
    emit dataChanged(index(0, 0, parent), index(static_cast<int>(n->children.size()) - 1, 0, parent),
                     {Qt::CheckStateRole});
    for (auto& c : n->children) walk(c.get());
  };
  walk(root_.get());
}

void ContactTreeModel::setCheck(Node* n, bool on) {
  // Signals wait until all flags are set, so that a view reacting to the first one reads a
  // consistent state. Nodes whose flag did not change are not reported.
  std::vector<Node*> changed;
  const auto set = [&](Node* x, bool v) {
    if (x->checked != v) {
      x->checked = v;
      changed.push_back(x);
    }
  };
  set(n, on);
  // When departments are picked, checking or unchecking leaves the ones above alone; the change
  // still spreads downwards.
  if (pickMode_ != kPickDepartments) {
    for (Node* p = n->parent; p && p != root_.get(); p = p->parent) {
      // With one node unchecked, no ancestor is complete any more, so all of them lose their
      // check.
      if (!on) {
        set(p, false);
        continue;
      }
      // The node's own flag is already set at this point. With two of three accounts checked,
      // checking the third also checks the department, and the loop then tests the next level up.
      const bool all = std::all_of(p->children.begin(), p->children.end(), [](const auto& c) { return c->checked; });
      if (all) set(p, true);
    }
  }
  std::function<void(Node*)> down = [&](Node* x) {
    for (auto& c : x->children) {
      set(c.get(), on);
      down(c.get());
    }
  };
  down(n);
  for (Node* x : changed) {
    const QModelIndex i = indexOf(x);
    emit dataChanged(i, i, {Qt::CheckStateRole});
  }
}

std::vector<ContactTreeModel::Picked> ContactTreeModel::checkedNodes() const {
  std::vector<Picked> out;
  std::function<void(const Node*)> walk = [&](const Node* n) {
    for (const auto& c : n->children) {
      if (c->checked) {
        // The records are copied, so the result outlasts a rebuild. A fully checked department
        // with three accounts gives four entries: itself and each account.
        Picked p{c->kind, std::nullopt, std::nullopt, c->text};
        if (c->kind == NodeKind::Account) {
          if (const TEmployeeInfo* r = record(c.get())) p.account = *r;
        } else if (c->kind == NodeKind::Department && c->rec < depts().size()) {
          p.dept = depts()[c->rec];
        }
        out.push_back(std::move(p));
      }
      // Descends even below unchecked nodes, since a single account may be checked in an unchecked
      // department.
      walk(c.get());
    }
  };
  walk(root_.get());
  return out;
}

// ---------------------------------------------------------------------------------------------
// QAbstractItemModel

QModelIndex ContactTreeModel::index(int row, int column, const QModelIndex& parent) const {
  const Node* p = nodeOf(parent);
  if (column != 0 || row < 0 || row >= static_cast<int>(p->children.size())) return {};
  // The index carries the node's address, which lets nodeOf() work without a search.
  return createIndex(row, 0, p->children[row].get());
}

QModelIndex ContactTreeModel::parent(const QModelIndex& child) const {
  if (!child.isValid()) return {};
  // For a top-level node the parent is the root, which becomes the invalid index Qt expects.
  return indexOf(nodeOf(child)->parent);
}

int ContactTreeModel::rowCount(const QModelIndex& parent) const {
  // By Qt's convention only column 0 has children.
  if (parent.column() > 0) return 0;
  return static_cast<int>(nodeOf(parent)->children.size());
}

int ContactTreeModel::columnCount(const QModelIndex&) const { return 1; }

QVariant ContactTreeModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid()) return {};
  const Node* n = nodeOf(index);
  // The stored icon counts only for accounts. The derived one is used below for the picture, the
  // colour and IconIndexRole, so the three agree.
  int icon = n->icon;
  if (n->kind == NodeKind::Department) icon = n->expanded ? kIconDeptExpanded : kIconDeptCollapsed;
  if (n->kind == NodeKind::Category) icon = n->expanded ? kIconCategoryExpanded : kIconCategoryCollapsed;
  switch (role) {
    case Qt::DisplayRole: return n->text;
    case Qt::DecorationRole: return ContactIcons::shared().icon(icon);
    case Qt::ForegroundRole:
      return picker_ ? pickerNodeColour(n->kind, icon) : mainTreeNodeColour(n->kind, icon);
    case Qt::CheckStateRole:
      // An invalid value tells the view to draw no check box at all.
      if (!picker_) return {};
      return n->checked ? Qt::Checked : Qt::Unchecked;
    case KindRole: return static_cast<int>(n->kind);
    case UserIdRole: return n->kind == NodeKind::Account ? QVariant(n->id) : QVariant();
    case DeptIdRole:
      if (n->kind == NodeKind::Department) return n->id;
      // record() is null for categories, which therefore have no department ID.
      if (const TEmployeeInfo* r = record(n)) return r->DeptID;
      return {};
    case IconIndexRole: return icon;
    case ExpandedRole: return n->expanded;
    case HintRole:
      if (n->kind == NodeKind::Account) {
        const TEmployeeInfo* r = record(n);
        return n->text + '\n' + (r ? QString::fromStdString(r->JobLevel) : QString());
      }
      if (n->kind == NodeKind::Department) return n->text;
      return {};
    default: return {};
  }
}

bool ContactTreeModel::setData(const QModelIndex& index, const QVariant& value, int role) {
  if (!index.isValid()) return false;
  Node* n = nodeOf(index);
  if (role == ExpandedRole) {
    // Returning without a signal keeps a view that reports back a state it was just given from
    // causing further updates.
    if (n->expanded == value.toBool()) return true;
    n->expanded = value.toBool();
    emit dataChanged(index, index, {Qt::DecorationRole, IconIndexRole, ExpandedRole});
    return true;
  }
  if (role == Qt::CheckStateRole && picker_) {
    // Anything other than Checked, including a partial check, counts as unchecked.
    setCheck(n, value.toInt() == Qt::Checked);
    return true;
  }
  return false;
}

Qt::ItemFlags ContactTreeModel::flags(const QModelIndex& index) const {
  if (!index.isValid()) return Qt::NoItemFlags;
  Qt::ItemFlags f = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
  // Goes with data(), which supplies a check state only in the picker style.
  if (picker_) f |= Qt::ItemIsUserCheckable;
  return f;
}

}  // namespace mirelo::client

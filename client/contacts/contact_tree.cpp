#include "client/contacts/contact_tree.h"

#include "client/contacts/directory.h"

namespace mirelo::client {

struct ContactTreeModel::Node {};

const ContactIcons& ContactIcons::shared() { static ContactIcons s; return s; }
QIcon ContactIcons::icon(int) const { return {}; }
void ContactIcons::setSearchDir(const QString&) {}

ContactTreeModel::ContactTreeModel(Directory& d, QObject* parent) : QAbstractItemModel(parent), directory_(d) {}
ContactTreeModel::~ContactTreeModel() = default;
void ContactTreeModel::setGroupStore(SettingsStore* s, const QString& l) { store_ = s; login_ = l; }
void ContactTreeModel::setPickerStyle(bool p) { picker_ = p; }
void ContactTreeModel::BuildContactTree(ViewStyle v, bool, int, int) { view_ = v; emit built(); }
void ContactTreeModel::RefreshContactNode(std::int32_t) {}
void ContactTreeModel::accountChanged(std::int32_t) {}
void ContactTreeModel::clear() {}
QModelIndex ContactTreeModel::onlineRoot() const { return {}; }
QModelIndex ContactTreeModel::offlineRoot() const { return {}; }
QModelIndexList ContactTreeModel::accountIndexes(std::int32_t) const { return {}; }
QModelIndex ContactTreeModel::ownAccountIndex() const { return {}; }
const TEmployeeInfo* ContactTreeModel::account(const QModelIndex&) const { return nullptr; }
const TDeptInfo* ContactTreeModel::dept(const QModelIndex&) const { return nullptr; }
NodeKind ContactTreeModel::kind(const QModelIndex&) const { return NodeKind::Category; }
void ContactTreeModel::uncheckAll() {}
std::vector<ContactTreeModel::Picked> ContactTreeModel::checkedNodes() const { return {}; }
QStringList ContactTreeModel::dump() const { return {}; }
QModelIndex ContactTreeModel::index(int, int, const QModelIndex&) const { return {}; }
QModelIndex ContactTreeModel::parent(const QModelIndex&) const { return {}; }
int ContactTreeModel::rowCount(const QModelIndex&) const { return 0; }
int ContactTreeModel::columnCount(const QModelIndex&) const { return 1; }
QVariant ContactTreeModel::data(const QModelIndex&, int) const { return {}; }
bool ContactTreeModel::setData(const QModelIndex&, const QVariant&, int) { return false; }
Qt::ItemFlags ContactTreeModel::flags(const QModelIndex&) const { return Qt::NoItemFlags; }

}  // namespace mirelo::client

// The contact tree as a model: departments, accounts and categories in one of three views (tree,
// online/offline, local groups), built from the directory in a fixed node order, and kept up to
// date as presence and names change. The main window builds it on the directory's own records;
// the recipient picker builds it on private copies, filtered by PickMode and PickScope, with
// check boxes. No sorting of its own: the order of nodes is the order the build and the presence
// moves produce. Main thread only.
//
// Presence moves: an index from UserID to the account's nodes finds the nodes of a changed account
// directly (no walk of the tree). Each node moves within its own parent (or to its view root):
// offline-like to the end, otherwise to the front, which gives the same order as walking the tree.
#pragma once

#include <QAbstractItemModel>
#include <QIcon>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <unordered_map>
#include <vector>

#include "client/contacts/presence_rules.h"
#include "client/core/client_settings.h"
#include "protocol/records.h"

namespace mirelo::client {

class Directory;
class SettingsStore;

// The icons of the contact trees, by the indices of presence_rules.h. Loaded from
// ":/icons/tree-<index>.png" or "<dir>/tree-<index>.png" when such a file exists, drawn otherwise.
class ContactIcons {
 public:
  static const ContactIcons& shared();
  QIcon icon(int index) const;
  // Looks for the icon files in `dir` as well (the program's assets folder); drops cached icons.
  static void setSearchDir(const QString& dir);

 private:
  mutable std::unordered_map<int, QIcon> cache_;
};

// Values of PickMode and PickScope.
inline constexpr int kPickEverything = 10;   // the main window's mode
inline constexpr int kPickDepartments = 3;
inline constexpr int kScopeOrganisation = 3;
inline constexpr int kScopeDeptSubtree = 2;

// The group holding the own department, rewritten at every build of the group view.
inline const QString kOwnDeptGroup = QStringLiteral("本部门");

class ContactTreeModel : public QAbstractItemModel {
  Q_OBJECT
 public:
  enum Role {
    KindRole = Qt::UserRole + 1,  // int: -1 category, 1 department, 2 account
    UserIdRole,                   // account nodes
    DeptIdRole,                   // department nodes; the account's DeptID on account nodes
    IconIndexRole,                // int, as presence_rules.h
    HintRole,                     // hover hint: node text + "\n" + JobLevel (accounts), name (departments)
    ExpandedRole,                 // bool; setData from the view keeps the icons right
  };

  // One checked node of the picker, with a copy of its record.
  struct Picked {
    NodeKind kind;
    std::optional<TDeptInfo> dept;
    std::optional<TEmployeeInfo> account;
    QString text;  // category nodes
  };

  explicit ContactTreeModel(Directory& directory, QObject* parent = nullptr);
  ~ContactTreeModel() override;

  // Where the group view keeps the local groups ("<login>/Group" of the store). Without a store the
  // group view is empty.
  void setGroupStore(SettingsStore* store, const QString& loginName);
  // The picker's colours and check boxes (the main tree has neither).
  void setPickerStyle(bool picker);
  bool pickerStyle() const { return picker_; }

  // Clears and builds the tree in `view`. `privateCopies`: the model works on its own copies of
  // the records (the picker). `pickMode`/`pickScope` filter as the picker's fields say; the main
  // window builds with kPickEverything.
  void BuildContactTree(ViewStyle view, bool privateCopies = false, int pickMode = kPickEverything,
                        int pickScope = 0);
  // Icon, text and position of the account's nodes after its record changed.
  void RefreshContactNode(std::int32_t userId);
  // The account's presence or name changed in the directory: the main tree refreshes; a model on
  // private copies first takes the new state and name into the first copy with that UserID.
  void accountChanged(std::int32_t userId);
  // Forgets every node (logout).
  void clear();

  ViewStyle view() const { return view_; }
  int pickMode() const { return pickMode_; }
  int pickScope() const { return pickScope_; }
  // The roots of the online/offline view, or invalid indexes in the other views.
  QModelIndex onlineRoot() const;
  QModelIndex offlineRoot() const;
  // The nodes of an account, in creation order (the last one is the account's remembered node).
  QModelIndexList accountIndexes(std::int32_t userId) const;
  // The node built for the own account (tree view), made visible by the view.
  QModelIndex ownAccountIndex() const;
  // Account record of a node, or nullptr.
  const TEmployeeInfo* account(const QModelIndex& index) const;
  const TDeptInfo* dept(const QModelIndex& index) const;
  NodeKind kind(const QModelIndex& index) const;

  // Check boxes of the picker.
  void uncheckAll();
  std::vector<Picked> checkedNodes() const;

  // Node texts of the whole tree, depth first, children indented by two spaces (tests, logs).
  QStringList dump() const;

  // QAbstractItemModel
  QModelIndex index(int row, int column, const QModelIndex& parent = {}) const override;
  QModelIndex parent(const QModelIndex& child) const override;
  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
  bool setData(const QModelIndex& index, const QVariant& value, int role = Qt::EditRole) override;
  Qt::ItemFlags flags(const QModelIndex& index) const override;

 signals:
  // After every build: the view expands the nodes whose ExpandedRole is true and may scroll to
  // ownAccountIndex().
  void built();

 private:
  struct Node;
  Node* nodeOf(const QModelIndex& index) const;
  QModelIndex indexOf(const Node* n) const;
  int rowOf(const Node* n) const;
  Node* addNode(Node* parent, NodeKind kind, const QString& text, int icon, bool first);
  void moveNode(Node* n, Node* newParent, bool toFront);
  void refreshNode(Node* n);
  void setCheck(Node* n, bool on);
  void buildTree(const std::set<std::int32_t>* filter);
  void buildOnOrOff(const std::set<std::int32_t>* filter);
  void buildGroups(const std::set<std::int32_t>* filter);
  const std::vector<TEmployeeInfo>& accounts() const;
  const std::vector<TDeptInfo>& depts() const;
  const TEmployeeInfo* record(const Node* n) const;

  Directory& directory_;
  SettingsStore* store_ = nullptr;
  QString login_;
  bool picker_ = false;
  bool private_ = false;
  bool building_ = false;  // inside a reset: moves need no signals
  ViewStyle view_ = ViewStyle::Tree;
  int pickMode_ = kPickEverything;
  int pickScope_ = 0;
  std::vector<TEmployeeInfo> ownAccounts_;
  std::vector<TDeptInfo> ownDepts_;
  std::unique_ptr<Node> root_;
  Node* onlineRoot_ = nullptr;
  Node* offlineRoot_ = nullptr;
  Node* ownNode_ = nullptr;
  std::unordered_map<std::int32_t, std::vector<Node*>> byUser_;
};

}  // namespace mirelo::client

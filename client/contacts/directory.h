// The client's copy of the directory received at login: departments (DeptList) and accounts
// (AccountList) in arrival order, and the own account (MyAccount). Filled by the session while
// the login's items arrive, emptied at logout. Presence and rename notices of the server update
// it; once a presence sink is set (the PresenceController) those notices go there instead, so the
// sink can judge a change against the stored state before it is applied. Lives on the main thread.
#pragma once

#include <QObject>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "client/core/directory_store.h"
#include "protocol/records.h"

namespace mirelo::client {

class ClientSession;

// Takes the server's presence and rename notices in place of the directory's own handling.
class PresenceSink {
 public:
  virtual ~PresenceSink() = default;
  virtual void onUserState(const TStateInfo& s) = 0;
  virtual void onUserRenamed(const TUserRenamed& r) = 0;
};

class Directory : public QObject, public DirectoryStore {
  Q_OBJECT
 public:
  explicit Directory(QObject* parent = nullptr) : QObject(parent) {}

  // Becomes the session's directory store and takes the server's presence and rename notices
  // (handing them to the presence sink when one is set).
  void attach(ClientSession& session);
  // nullptr: the directory applies notices itself and emits accountChanged.
  void setPresenceSink(PresenceSink* sink) { sink_ = sink; }

  // DirectoryStore: the department's node field and the account's client-side fields are cleared.
  void addDept(const TDeptInfo& d) override;
  void addAccount(const TEmployeeInfo& e, const std::string& loginName) override;
  const TEmployeeInfo* ownAccount() const override { return MyAccount(); }
  void clear() override;

  const std::vector<TDeptInfo>& depts() const { return depts_; }
  const std::vector<TEmployeeInfo>& accounts() const { return accounts_; }

  // First account with that UserID, or nullptr.
  TEmployeeInfo* FindAccount(std::int32_t userId);
  const TEmployeeInfo* FindAccount(std::int32_t userId) const;
  TEmployeeInfo* MyAccount();
  const TEmployeeInfo* MyAccount() const;

  // The department and, transitively, every department whose PID is in the set; each department
  // is visited once (a cycle of PIDs ends). The department itself is always in the set, even
  // when it is not in the list.
  std::set<std::int32_t> CollectDeptSubtree(std::int32_t deptId) const;

  // Presence change; false when the account is unknown.
  bool applyState(const TStateInfo& s);
  // Display name change; false when the account is unknown.
  bool applyRename(const TUserRenamed& r);

 signals:
  // An account's presence or name changed (after the record was updated).
  void accountChanged(std::int32_t userId);
  // Logout emptied the lists: anything pointing into them must let go.
  void cleared();

 public:
  // Emits accountChanged (for the presence sink, which applies changes itself).
  void notifyAccountChanged(std::int32_t userId) { emit accountChanged(userId); }

 private:
  std::vector<TDeptInfo> depts_;
  std::vector<TEmployeeInfo> accounts_;
  std::optional<std::size_t> mine_;
  PresenceSink* sink_ = nullptr;
};

}  // namespace mirelo::client

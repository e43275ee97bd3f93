// The client's copy of the directory received at login: departments (DeptList) and accounts
// (AccountList) in arrival order, and the own account (MyAccount). Filled by the session while
// the login's items arrive, emptied at logout. Presence and rename notices of the server update
// it. Lives on the main thread.
#pragma once

#include <QObject>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "client/core/directory_store.h"
#include "protocol/records.h"

namespace mirelo::client {

class ClientSession;

class Directory : public QObject, public DirectoryStore {
  Q_OBJECT
 public:
  explicit Directory(QObject* parent = nullptr) : QObject(parent) {}

  // Becomes the session's directory store and takes the server's presence and rename notices.
  void attach(ClientSession& session);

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

  // Presence change; false when the account is unknown.
  bool applyState(const TStateInfo& s);
  // Display name change; false when the account is unknown.
  bool applyRename(const TUserRenamed& r);

 signals:
  // An account's presence or name changed (after the record was updated).
  void accountChanged(std::int32_t userId);

 private:
  std::vector<TDeptInfo> depts_;
  std::vector<TEmployeeInfo> accounts_;
  std::optional<std::size_t> mine_;
};

}  // namespace mirelo::client

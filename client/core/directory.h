// The client's copy of the directory received at login: departments and accounts in arrival
// order, and the own account. Lives on the main thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "protocol/records.h"

namespace mirelo::client {

class Directory {
 public:
  // Stores a department; the client-side node field is cleared.
  void addDept(TDeptInfo d);
  // Stores an account (client-side fields cleared); the one whose UserCode equals `loginName`
  // becomes the own account. Returns its index.
  std::size_t addAccount(TEmployeeInfo e, const std::string& loginName);

  const std::vector<TDeptInfo>& depts() const { return depts_; }
  const std::vector<TEmployeeInfo>& accounts() const { return accounts_; }

  // First account with that UserID, or nullptr.
  TEmployeeInfo* FindAccount(std::int32_t userId);
  TEmployeeInfo* MyAccount();
  const TEmployeeInfo* MyAccount() const;

  // Presence change; false when the account is unknown.
  bool applyState(const TStateInfo& s);
  // Display name change; false when the account is unknown.
  bool applyRename(const TUserRenamed& r);

  void clear();

 private:
  std::vector<TDeptInfo> depts_;
  std::vector<TEmployeeInfo> accounts_;
  std::optional<std::size_t> mine_;
};

}  // namespace mirelo::client

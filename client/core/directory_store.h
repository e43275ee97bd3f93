// Where the session puts the directory that arrives at login. The session frames and counts the
// items; the contacts feature keeps them (and gives them meaning). Main thread only.
#pragma once

#include <string>

#include "protocol/records.h"

namespace mirelo::client {

class DirectoryStore {
 public:
  virtual ~DirectoryStore() = default;
  // One department of the login's directory, in arrival order.
  virtual void addDept(const TDeptInfo& d) = 0;
  // One account; the one whose UserCode equals `loginName` is the own account.
  virtual void addAccount(const TEmployeeInfo& e, const std::string& loginName) = 0;
  // The own account of this login, or nullptr before it arrived.
  virtual const TEmployeeInfo* ownAccount() const = 0;
  // Logout: the directory of the last login is gone.
  virtual void clear() = 0;
};

}  // namespace mirelo::client

// The organisation: departments and accounts as the directory shows them. A snapshot is
// immutable and swapped whole when the directory is reloaded; sessions keep their own state
// beside it (server/sessions), so nothing here changes while clients are online.
//
// Threads: snapshot() may be called from any thread; replace() and clear() come from the
// service's control thread (start sequence, reload, stop sequence).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>


namespace mirelo::server {

struct Department {
  std::int32_t id = 0, parentId = 0, order = 0;
  std::string name;  // cut to the 60 GBK bytes of the wire field
};

struct Account {
  std::int32_t userId = 0, deptId = 0, position = 0;
  std::int32_t levelId = 0, sendId = 0, boardId = 0;
  std::string userCode, userName, jobLevel;  // cut to their wire fields (20, 40, 30 GBK bytes)
  // TUser.Psw: an argon2id hash, or clear text from an older database. Never leaves the server.
  std::string storedPassword;
};

struct OrgSnapshot {
  std::vector<Department> depts;  // ascending OrderNumber
  std::vector<Account> accounts;  // ThePosition, then UserID; an account's ListIndex is its place here

  const Account* findUser(std::int32_t userId) const;
  // `deptId` and every department below it (depth first by parent, each once).
  std::vector<std::int32_t> subtree(std::int32_t deptId) const;
};

// job name + "/" + level name, cut to the 30 GBK bytes of the field.
std::string makeJobLevel(const std::string& jobName, const std::string& levelName);

// The current snapshot; the service loads it at start and on reload (server/org/loader.h).
class Organisation {
 public:
  std::shared_ptr<const OrgSnapshot> snapshot() const;
  void replace(OrgSnapshot fresh);
  void clear();

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const OrgSnapshot> current_ = std::make_shared<OrgSnapshot>();
};

}  // namespace mirelo::server

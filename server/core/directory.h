// The directory: departments and accounts as the clients see them, loaded from the database.
// The tables are an immutable snapshot swapped whole on reload; the session fields of accounts
// that stay are carried over into the new snapshot.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "protocol/records.h"
#include "server/core/config.h"
#include "server/core/soci.h"

namespace mirelo::server {

inline constexpr const char* kOfflineText = "断开";
inline constexpr const char* kAccountDeletedText = "您所使用的帐号已被删除！";

struct DirectorySnapshot {
  std::vector<TDeptInfo> depts;        // ascending OrderNumber
  std::vector<TEmployeeInfo> accounts; // ThePosition, then UserID; ListIndex = position here
  // TUser.Psw of each account, same index as `accounts`. Kept apart: the records' Password field
  // stays empty, since records go out to clients.
  std::vector<std::string> storedPasswords;

  const TEmployeeInfo* findUser(std::int32_t userId) const;
};

// job name + "/" + level name, cut to the 30 GBK bytes of the field.
std::string makeJobLevel(const std::string& jobName, const std::string& levelName);

// Reads live departments and accounts (IsDel='0', Flag='0') with their JobLevel texts.
// Database errors propagate.
DirectorySnapshot loadDirectory(soci::session& s, DbKind kind);

class Directory {
 public:
  std::shared_ptr<const DirectorySnapshot> snapshot() const;

  // Installs `fresh`, carrying over the session fields of every account that is in both (its
  // LastActive becomes 0). Returns the accounts that were online and are gone: they are to be
  // told that their account was deleted.
  std::vector<TEmployeeInfo> replace(DirectorySnapshot fresh);

  // Empties both tables (stop sequence).
  void clear();

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const DirectorySnapshot> current_ = std::make_shared<DirectorySnapshot>();
};

// Whether an entry counts as online for the deleted-account notice.
bool isOnline(const TEmployeeInfo& e);

// The datagram sent to an online account that vanished on reload: code 3 and a TLoginResult
// with Success 0 and the notice text.
std::vector<std::uint8_t> accountDeletedDatagram();

}  // namespace mirelo::server

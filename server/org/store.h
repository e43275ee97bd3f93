// The operations that change the organisation: departments, accounts, job titles, levels and
// portal links. The organisation window, the portal link list, the command-line administration
// and the demo seed all go through here, so they refuse the same things with the same texts.
//
// Every value is bound; every operation that writes more than one row (a new row with its
// allocated key, a department with its sub-departments, accounts and plans) runs in one
// transaction, so a failure leaves the database as it was. A refusal throws OrgRefused whose
// what() is the text the window shows; database errors propagate as soci::soci_error.
//
// Threads: an OrgStore works on the one session it was given; use it from one thread at a time.
// The running service does not see changes until its directory is reloaded or it restarts.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "server/core/config.h"
#include "server/core/soci.h"

namespace mirelo::server {

// A change the rules do not allow; what() is the message for the administrator.
class OrgRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The texts of the refusals.
namespace refusal {
inline const std::string kDeptExists = "部门已经存在!";
inline const std::string kInUse = "删除失败,可能这个已经在使用了";
inline std::string deptNameTaken(const std::string& name) { return name + "已经存在了"; }
inline std::string userExists(const std::string& code) { return "用户 " + code + " 已存在！"; }
inline std::string nameExists(const std::string& kind, const std::string& name) {
  return kind + "：" + name + " 已存在！";
}
// Name and department of an account the company directory manages come from the directory.
inline std::string managedAccount(const std::string& code) {
  return "帐号 " + code + " 由公司目录(LDAP)管理，姓名和部门请在目录中修改！";
}
}  // namespace refusal

struct DeptRow {
  int id = 0, parentId = 0, order = 0;
  std::string name;
};

// An account as the administration sees it; the stored password never leaves the store.
struct AccountRow {
  int userId = 0, deptId = 0, jobId = 0, levelId = 0, sendId = 0, boardId = 0, position = 0;
  std::string userCode, userName;
  std::string jobLevel;  // job name + "/" + level name
};

// The fields of a new account, or the new values of an existing one. For an existing account an
// empty password means "unchanged"; the login name of an existing account is not changed.
struct AccountFields {
  std::string userCode, userName;
  int jobId = 0, levelId = 0, sendId = 0, boardId = 0;
  std::string password;
};

struct NamedRow {
  int id = 0;
  std::string name;
};

// Job titles and work-arrangement permission levels share their rules.
enum class NameKind { Job, Level };
// "职位" or "工作安排权限": the kind in the window's texts.
const char* nameKindText(NameKind k);

struct UrlRow {
  int id = 0;
  std::string url, name;
  int seq = 0, typeId = 0;  // typeId 0..4: 论坛, 电子邮件, 图书管理, 通信录, 自定义
};

// The marker tables of the company directory (TDirUser, TDirDept): created from the schema script
// when an older database lacks them. Call outside a transaction.
void ensureDirectoryTables(soci::session& s, DbKind kind);

// A department name as the window takes it: trimmed, cut to the 60 bytes of the wire field.
std::string cleanDeptName(const std::string& name);

class OrgStore {
 public:
  // inTransaction: the caller has begun a transaction on `s` and commits it (the demo seed);
  // the operations then run inside it instead of in their own.
  OrgStore(soci::session& s, DbKind kind, bool inTransaction = false)
      : s_(s), kind_(kind), outerTx_(inTransaction) {}

  // Departments (live rows, ascending OrderNumber, then DeptID).
  std::vector<DeptRow> departments();
  std::optional<DeptRow> department(int deptId);
  std::optional<DeptRow> departmentByName(const std::string& name);
  // parentId 0: top level. Refuses a name any department carries and an unknown parent.
  int addDepartment(const std::string& name, int parentId);
  // Refuses a name another department carries; the same name is no change.
  void renameDepartment(int deptId, const std::string& name);
  // Makes `deptId` a child of `parentId` (0: top level). Refuses a parent inside its own subtree.
  void moveDepartment(int deptId, int parentId);
  // Deletes the department, every department below it, their accounts and those accounts'
  // plans, in one transaction. Returns the number of accounts deleted.
  int deleteDepartment(int deptId);

  // Accounts (every row, in directory order: ThePosition, then UserID); deptId 0 = all.
  std::vector<AccountRow> accounts(int deptId = 0);
  std::optional<AccountRow> account(const std::string& userCode);
  // Refuses a login name that exists; the new account sorts after every existing one.
  // `storedHash`, when given, is stored instead of the hash of f.password (the directory's new
  // accounts share one hash of an unknown random password per run: hashing is slow on purpose).
  int addAccount(int deptId, const AccountFields& f, const std::string& storedHash = {});
  // Writes name, job, level, message and board permissions, and the password when one is given.
  // The name of an account the directory manages is refused unless unchanged.
  void updateAccount(const std::string& userCode, const AccountFields& f);
  // Both refused for an account the directory manages (refusal::managedAccount).
  void renameAccount(const std::string& userCode, const std::string& userName);
  void moveAccount(const std::string& userCode, int deptId);
  void setPassword(const std::string& userCode, const std::string& password);
  // Deletes the account and its plans in one transaction.
  void deleteAccount(const std::string& userCode);

  // Job titles and levels.
  std::vector<NamedRow> names(NameKind k);
  int addName(NameKind k, const std::string& name);
  void renameName(NameKind k, int id, const std::string& name);
  // Refuses one that any account uses.
  void deleteName(NameKind k, int id);
  // System-message permissions (read-only here).
  std::vector<NamedRow> sendPermissions();

  // Whether the company directory manages the account (a row in TDirUser). An older database
  // without the marker table manages none.
  bool isManaged(int userId);
  // The directory's own run: it renames and moves the accounts it manages.
  void setDirectorySync(bool on) { directorySync_ = on; }

  // Portal links. Refuses an address that exists.
  std::vector<UrlRow> urls();
  int addUrl(const UrlRow& row);

 private:
  AccountRow requireAccount(const std::string& userCode);
  std::vector<AccountRow> readAccounts(int deptId, const std::string* code);
  bool markersExist();
  void refuseManaged(const AccountRow& a);
  void requireDepartment(int deptId);

  // One operation's transaction, or nothing inside the caller's.
  class Tx {
   public:
    Tx(soci::session& s, bool outer) {
      if (!outer) tx_.emplace(s);
    }
    void commit() {
      if (tx_) tx_->commit();
    }

   private:
    std::optional<soci::transaction> tx_;
  };
  Tx begin() { return Tx(s_, outerTx_); }

  soci::session& s_;
  DbKind kind_;
  bool outerTx_;
  bool directorySync_ = false;
  std::optional<bool> markers_;
};

}  // namespace mirelo::server

/*
 * Keeps departments, accounts, job titles, levels and portal links in the database, and refuses
 * changes that would break their rules. A typical change cleans its input, opens a transaction,
 * checks names and keys with COUNT queries, writes and commits; a refusal is thrown as OrgRefused
 * before the commit. Lists are read through small row structs that turn NULL into 0 or an empty
 * string. Accounts marked in the directory tables have their name and department guarded, except
 * during the directory's own run. The probe for those tables has to come before a method opens its
 * transaction, because a failed query can spoil one.
 */
#include "server/org/store.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <map>
#include <set>

#include "protocol/text.h"
#include "server/core/db.h"
#include "server/core/schema.h"
#include "server/org/org.h"
#include "server/org/password.h"

namespace mirelo::server {

namespace {

// Removes just these four ASCII characters at both ends; text made of nothing else becomes empty,
// which the callers then refuse or accept.
std::string trim(const std::string& s) {
  auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  auto e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// Table and column names can't be bound as SQL parameters, so they are joined into the statement
// text. They come from the literals in nameTable() and never from input; values go through bound
// parameters or the Query helpers.
struct NameTable {
  const char* table;
  const char* id;
  const char* name;
  const char* userColumn;  // the TUser column that refers to it
  KeyedTable keyed;
};

NameTable nameTable(NameKind k) {
  return k == NameKind::Job ? NameTable{"TJob", "JOBID", "JOBName", "JobID", KeyedTable::Job}
                            : NameTable{"TLevel", "LevelID", "LevelName", "LevelID", KeyedTable::Level};
}

// For a query that selects one integer column, such as COUNT(*); no row at all counts as 0.
int count(soci::session& s, Query& q) {
  struct Values {
    int n = 0;
    void intoAll(soci::statement& st) { st.exchange(soci::into(n)); }
  };
  auto rows = readRows<Values>(s, q, [](const Values& v) { return v.n; });
  return rows.empty() ? 0 : rows.front();
}

// The tick count as the window's ThePosition, but never below the positions already given, so
// that a new account always sorts after the existing ones (the tick count restarts with the
// machine, and the demo accounts carry small positions).
int nextPosition(soci::session& s) {
  // MAX over an empty table gives one row holding NULL, so the indicator, not the value, tells
  // whether a position exists.
  int maxPos = 0;
  soci::indicator ind = soci::i_ok;
  s << "SELECT MAX(ThePosition) FROM TUser", soci::into(maxPos, ind);
  // Wraps about every 24.8 days, as INT_MAX milliseconds go by, which is a second reason to
  // compare with the highest position.
  long long ticks = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count() %
                    INT_MAX;
  // With a highest position of 5000000 and a tick count of 60000 after a restart, the new one is
  // 5000001; with ticks at 7000000 it is 7000000. The sum is made in long long so that a highest
  // position of INT_MAX can't overflow before the cap below.
  long long next = ind == soci::i_ok ? std::max<long long>(ticks, static_cast<long long>(maxPos) + 1) : ticks;
  return static_cast<int>(std::min<long long>(next, INT_MAX));
}

// Trimmed before it is cut, so leading blanks don't use up the field. A name that is too long is
// shortened without a message, unlike a user code; callers must check for duplicates with the
// returned text, since that is what gets stored.
std::string requireName(const std::string& raw, std::size_t maxBytes, const char* what) {
  std::string n = fitGbk(trim(raw), maxBytes);
  if (n.empty()) throw OrgRefused(std::string("请输入") + what + "！");
  return n;
}

std::string requireCode(const std::string& raw) {
  std::string code = trim(raw);
  if (code.empty()) throw OrgRefused("请输入用户名！");
  // A code is refused instead of shortened, because a cut code would be a different login name
  // from the one entered. The limit is in GBK bytes: 20 ASCII letters or 10 Chinese characters
  // fit.
  if (fitGbk(code, 20) != code) throw OrgRefused("用户名 " + code + " 太长（最多20个字节）！");
  return code;
}

}  // namespace

const char* nameKindText(NameKind k) { return k == NameKind::Job ? "职位" : "工作安排权限"; }

// The form in which addDepartment() stores a name, but without the refusal: blank input gives an
// empty string.
std::string cleanDeptName(const std::string& name) { return fitGbk(trim(name), 60); }

// ---- departments ----

std::vector<DeptRow> OrgStore::departments() {
  // The pattern for the reads in this file: intoAll() binds the fields by position, so its order
  // must match the SELECT list exactly. A column added to one has to be added at the same place in
  // the other. The key has no indicator, as it is not expected to be NULL.
  struct Values {
    int id = 0, pid = 0, order = 0;
    std::string name;
    soci::indicator iPid{}, iName{}, iOrder{};
    void intoAll(soci::statement& st) {
      st.exchange(soci::into(id));
      st.exchange(soci::into(pid, iPid));
      st.exchange(soci::into(name, iName));
      st.exchange(soci::into(order, iOrder));
    }
  };
  Query q;
  // New departments are inserted with OrderNumber 0, so many rows can tie; DeptID settles the
  // order among them.
  q.sql("SELECT DeptID,PID," + textColumn(s_, kind_, "DeptName") +
        ",OrderNumber FROM TDept WHERE IsDel='0' ORDER BY OrderNumber ASC,DeptID");
  return readRows<Values>(s_, q, [](const Values& v) {
    return DeptRow{v.id, orZero(v.pid, v.iPid), orZero(v.order, v.iOrder), orEmpty(v.name, v.iName)};
  });
}

// Searches the list of live departments, so a row with another IsDel value is not found here.
std::optional<DeptRow> OrgStore::department(int deptId) {
  for (auto& d : departments())
    if (d.id == deptId) return d;
  return std::nullopt;
}

std::optional<DeptRow> OrgStore::departmentByName(const std::string& name) {
  // The names are compared here byte for byte, not by the database's collation; if two departments
  // share a name, the first in list order is returned.
  for (auto& d : departments())
    if (d.name == name) return d;
  return std::nullopt;
}

void OrgStore::requireDepartment(int deptId) {
  Query q;
  q.sql("SELECT COUNT(*) FROM TDept WHERE DeptID=").integer(deptId);
  if (count(s_, q) == 0) throw OrgRefused("部门 " + std::to_string(deptId) + " 不存在！");
}

int OrgStore::addDepartment(const std::string& rawName, int parentId) {
  std::string name = requireName(rawName, 60, "部门名称");
  Tx tx = begin();
  Query q;
  // Names are unique in the whole table, not just under one parent, and rows that are no longer
  // live count too. Because the fitted name is compared, two long names that differ only after the
  // 60th byte are the same.
  q.sql("SELECT COUNT(*) FROM TDept WHERE DeptName=").text(name);
  if (count(s_, q) > 0) throw OrgRefused(refusal::kDeptExists);
  // Parent 0 stands for the top level and has no row to look for.
  if (parentId != 0) requireDepartment(parentId);
  // The helper chooses the key and hands it to the lambda, which has to insert the row with
  // exactly that key. Running inside the transaction keeps the name check and the insert together.
  int id = insertWithNextKey(s_, KeyedTable::Dept, [&](soci::session& s, int key) {
    s << "INSERT INTO TDept (DeptID,PID,DeptName,IsDel,OrderNumber) VALUES (:id,:pid,:name,'0',0)",
        soci::use(key), soci::use(parentId), soci::use(name);
  });
  tx.commit();
  return id;
}

void OrgStore::renameDepartment(int deptId, const std::string& rawName) {
  std::string name = requireName(rawName, 60, "部门名称");
  Tx tx = begin();
  requireDepartment(deptId);
  // Asked before the check for a taken name, which would otherwise count the department's own row
  // and refuse to give it the name it already has. Returning without a commit loses nothing, as
  // only reads have run.
  Query same;
  same.sql("SELECT COUNT(*) FROM TDept WHERE DeptID=").integer(deptId).sql(" AND DeptName=").text(name);
  if (count(s_, same) > 0) return;  // unchanged
  Query taken;
  taken.sql("SELECT COUNT(*) FROM TDept WHERE DeptName=").text(name);
  if (count(s_, taken) > 0) throw OrgRefused(refusal::deptNameTaken(name));
  s_ << "UPDATE TDept SET DeptName=:name WHERE DeptID=:id", soci::use(name), soci::use(deptId);
  tx.commit();
}

namespace {

// Every department row (live or not) as id -> parent.
std::map<int, int> parents(soci::session& s) {
  // Rows that are no longer live are included so that a branch hanging below one of them is still
  // found by subtreeOf().
  std::map<int, int> out;
  int id = 0, pid = 0;
  soci::indicator iPid;
  soci::statement st = (s.prepare << "SELECT DeptID,PID FROM TDept", soci::into(id), soci::into(pid, iPid));
  st.execute();
  while (st.fetch()) out[id] = orZero(pid, iPid);
  return out;
}

// `root` and every department below it.
std::vector<int> subtreeOf(const std::map<int, int>& parent, int root) {
  // Goes level by level: `out` is both the result and the queue, and grows while the loop runs,
  // hence the index instead of an iterator. With 2 and 3 under 1 and 4 under 2, root 1 gives 1, 2,
  // 3, 4. `seen` ends the walk if the stored parents form a loop.
  std::vector<int> out{root};
  std::set<int> seen{root};
  for (std::size_t i = 0; i < out.size(); ++i)
    for (auto& [id, pid] : parent)
      if (pid == out[i] && seen.insert(id).second) out.push_back(id);
  return out;
}

}  // namespace

void OrgStore::moveDepartment(int deptId, int parentId) {
  Tx tx = begin();
  requireDepartment(deptId);
  // Moving to the top level can't create a loop, so the check is needed for a real parent only. If
  // 4 is under 2, moving 2 below 4 is refused, since 4 is in the subtree of 2; moving 2 below
  // itself is refused because the subtree starts with its root.
  if (parentId != 0) {
    requireDepartment(parentId);
    auto below = subtreeOf(parents(s_), deptId);
    // A department under itself or one of its own sub-departments would leave the tree.
    if (std::find(below.begin(), below.end(), parentId) != below.end())
      throw OrgRefused("不能把部门移到它自己或它的下级部门之下！");
  }
  s_ << "UPDATE TDept SET PID=:pid WHERE DeptID=:id", soci::use(parentId), soci::use(deptId);
  tx.commit();
}

int OrgStore::deleteDepartment(int deptId) {
  // Probed before begin(): if the tables are absent, the failed SELECT would make PostgreSQL
  // reject the rest of the transaction.
  const bool markers = markersExist();
  Tx tx = begin();
  requireDepartment(deptId);
  int accounts = 0;
  // The list of departments is complete before the first row is deleted, so removing a parent
  // doesn't hide the ones below it.
  for (int d : subtreeOf(parents(s_), deptId)) {
    Query n;
    n.sql("SELECT COUNT(*) FROM TUser WHERE DeptID=").integer(d);
    accounts += count(s_, n);
    // Plans and marks are found through the accounts of the department, so they must go before the
    // TUser rows; afterwards the subqueries would match nothing and leave them behind. Plans go
    // whether the account is their sender or their recipient.
    s_ << "DELETE FROM TPlan WHERE ToID IN (SELECT UserID FROM TUser WHERE DeptID=:d)", soci::use(d);
    s_ << "DELETE FROM TPlan WHERE FromID IN (SELECT UserID FROM TUser WHERE DeptID=:d)", soci::use(d);
    if (markers) {
      s_ << "DELETE FROM TDirUser WHERE UserID IN (SELECT UserID FROM TUser WHERE DeptID=:d)", soci::use(d);
      s_ << "DELETE FROM TDirDept WHERE DeptID=:d", soci::use(d);
    }
    s_ << "DELETE FROM TUser WHERE DeptID=:d", soci::use(d);
    s_ << "DELETE FROM TDept WHERE DeptID=:d", soci::use(d);
  }
  tx.commit();
  // The number of accounts removed with the whole branch, not just with the department named by
  // the caller.
  return accounts;
}

// ---- accounts ----

std::vector<AccountRow> OrgStore::accounts(int deptId) { return readAccounts(deptId, nullptr); }

// The one account query behind both the list and the single lookup. Department 0 means no
// restriction, and another value takes that department's own accounts without those of its
// sub-departments. A null `code` leaves out the second condition. Flag isn't tested, so accounts
// the directory load skips are listed too.
std::vector<AccountRow> OrgStore::readAccounts(int deptId, const std::string* code) {
  auto jobs = names(NameKind::Job), levels = names(NameKind::Level);
  std::map<int, std::string> job, level;
  for (auto& r : jobs) job[r.id] = r.name;
  for (auto& r : levels) level[r.id] = r.name;
  struct Values {
    int id = 0, dept = 0, jobId = 0, levelId = 0, send = 0, board = 0, pos = 0;
    std::string code, name;
    soci::indicator iDept{}, iJob{}, iLevel{}, iSend{}, iBoard{}, iPos{}, iCode{}, iName{};
    void intoAll(soci::statement& st) {
      st.exchange(soci::into(id));
      st.exchange(soci::into(code, iCode));
      st.exchange(soci::into(name, iName));
      st.exchange(soci::into(dept, iDept));
      st.exchange(soci::into(jobId, iJob));
      st.exchange(soci::into(levelId, iLevel));
      st.exchange(soci::into(send, iSend));
      st.exchange(soci::into(board, iBoard));
      st.exchange(soci::into(pos, iPos));
    }
  };
  Query q;
  q.sql("SELECT UserID," + textColumn(s_, kind_, "UserCode") + "," + textColumn(s_, kind_, "UserName") +
        ",DeptID,JobID,LevelID,SendID,BoardID,ThePosition FROM TUser");
  if (deptId != 0) q.sql(" WHERE DeptID=").integer(deptId);
  // The keyword depends on whether a condition came before: department 3 with a code gives WHERE
  // ... AND ..., department 0 with a code a single WHERE.
  if (code) q.sql(deptId != 0 ? " AND UserCode=" : " WHERE UserCode=").text(*code);
  q.sql(" ORDER BY ThePosition ASC,UserID");
  return readRows<Values>(s_, q, [&](const Values& v) {
    AccountRow a;
    a.userId = v.id;
    a.userCode = orEmpty(v.code, v.iCode);
    a.userName = orEmpty(v.name, v.iName);
    a.deptId = orZero(v.dept, v.iDept);
    a.jobId = orZero(v.jobId, v.iJob);
    a.levelId = orZero(v.levelId, v.iLevel);
    a.sendId = orZero(v.send, v.iSend);
    a.boardId = orZero(v.board, v.iBoard);
    a.position = orZero(v.pos, v.iPos);
    // A key without a name row gives an empty part, as in the directory load, so both show the
    // same text. Testing with count() first keeps operator[] from adding empty entries to the
    // maps.
    a.jobLevel = makeJobLevel(job.count(a.jobId) ? job[a.jobId] : "", level.count(a.levelId) ? level[a.levelId] : "");
    return a;
  });
}

// Depending on its collation the database may also match a code in another letter case, so the
// rows are compared again here and only an exact match is returned.
std::optional<AccountRow> OrgStore::account(const std::string& userCode) {
  for (auto& a : readAccounts(0, &userCode))
    if (a.userCode == userCode) return a;
  return std::nullopt;
}

bool OrgStore::markersExist() {
  // Only "present" is remembered: the directory's first run may create the tables meanwhile.
  if (markers_) return true;
  // Inside the caller's transaction a failed probe would spoil it (PostgreSQL): the directory's
  // run makes the tables first, nothing else there needs them.
  if (outerTx_ && !directorySync_) return false;
  // The condition is there to keep the query cheap; its count is ignored. What matters is whether
  // the statement runs: a missing table raises the error, and the next call probes again.
  try {
    int n = 0;
    s_ << "SELECT COUNT(*) FROM TDirUser WHERE UserID=0", soci::into(n);
    markers_ = true;
  } catch (const soci::soci_error&) {
    return false;
  }
  return true;
}

bool OrgStore::isManaged(int userId) {
  // Without the tables no account can carry a mark, so the answer is no and the query below, which
  // would fail, isn't sent.
  if (!markersExist()) return false;
  int n = 0;
  s_ << "SELECT COUNT(*) FROM TDirUser WHERE UserID=:id", soci::into(n), soci::use(userId);
  return n > 0;
}

void OrgStore::refuseManaged(const AccountRow& a) {
  // The directory's own run has to change the accounts it manages, so the flag is tested first and
  // also saves the query.
  if (!directorySync_ && isManaged(a.userId)) throw OrgRefused(refusal::managedAccount(a.userCode));
}

void ensureDirectoryTables(soci::session& s, DbKind kind) {
  // Both tables must answer for the early return. If either is missing, the statements for both
  // are run, and an error for the one that exists is ignored.
  try {
    int n = 0;
    s << "SELECT COUNT(*) FROM TDirUser WHERE UserID=0", soci::into(n);
    s << "SELECT COUNT(*) FROM TDirDept WHERE DeptID=0", soci::into(n);
    return;
  } catch (const soci::soci_error&) {
  }
  // Picks the statements of the full schema that mention either table, so the definitions stay in
  // one place and the other tables are left alone.
  for (const auto& st : splitStatements(schemaScript(kind))) {
    if (st.find("TDirUser") == std::string::npos && st.find("TDirDept") == std::string::npos) continue;
    try {
      s << st;
    } catch (const soci::soci_error&) {
      // One of the two may exist already; the probe below tells whether both are there now.
    }
  }
  // Outside any try block on purpose of the result: a table still missing raises its database
  // error to the caller.
  int n = 0;
  s << "SELECT COUNT(*) FROM TDirUser WHERE UserID=0", soci::into(n);
  s << "SELECT COUNT(*) FROM TDirDept WHERE DeptID=0", soci::into(n);
}

AccountRow OrgStore::requireAccount(const std::string& userCode) {
  auto a = account(userCode);
  if (!a) throw OrgRefused("用户 " + userCode + " 不存在！");
  return *a;
}

int OrgStore::addAccount(int deptId, const AccountFields& f, const std::string& storedHash) {
  std::string code = requireCode(f.userCode);
  // A missing name takes over the code. The test is made on the raw text, so a name of blanks
  // alone is not replaced but refused by requireName().
  std::string name = f.userName.empty() ? code : requireName(f.userName, 40, "姓名");
  // A given hash is stored as it is and the password is then ignored. Hashing is slow by design,
  // so it is done before the transaction opens.
  std::string hash = storedHash.empty() ? hashPassword(f.password) : storedHash;
  Tx tx = begin();
  Query q;
  q.sql("SELECT COUNT(*) FROM TUser WHERE UserCode=").text(code);
  if (count(s_, q) > 0) throw OrgRefused(refusal::userExists(code));
  requireDepartment(deptId);
  // Read inside the transaction that inserts the row, so the highest position and the new one
  // belong to the same view of the table.
  int position = nextPosition(s_);
  int id = insertWithNextKey(s_, KeyedTable::User, [&](soci::session& s, int key) {
    s << "INSERT INTO TUser (UserID,UserName,UserCode,Psw,DeptID,JobID,LevelID,SendID,BoardID,Flag,"
         "ThePosition) VALUES (:id,:name,:code,:psw,:dept,:job,:lvl,:snd,:brd,'0',:pos)",
        soci::use(key), soci::use(name), soci::use(code), soci::use(hash), soci::use(deptId),
        soci::use(f.jobId), soci::use(f.levelId), soci::use(f.sendId), soci::use(f.boardId),
        soci::use(position);
  });
  tx.commit();
  return id;
}

// An empty name or password keeps the stored one, but job, level, send and board values are
// written every time: a caller who wants to change one of them must fill in the others with their
// current values.
void OrgStore::updateAccount(const std::string& userCode, const AccountFields& f) {
  AccountRow a = requireAccount(userCode);
  std::string name = f.userName.empty() ? a.userName : requireName(f.userName, 40, "姓名");
  // A managed account is refused only when its name would change, so its job, level and
  // permissions can still be edited. The test stands before begin() because it may probe for the
  // marker table.
  if (name != a.userName) refuseManaged(a);
  Tx tx = begin();
  s_ << "UPDATE TUser SET UserName=:name,JobID=:job,LevelID=:lvl,SendID=:snd,BoardID=:brd "
        "WHERE UserID=:id",
      soci::use(name), soci::use(f.jobId), soci::use(f.levelId), soci::use(f.sendId),
      soci::use(f.boardId), soci::use(a.userId);
  if (!f.password.empty()) {
    std::string hash = hashPassword(f.password);
    s_ << "UPDATE TUser SET Psw=:psw WHERE UserID=:id", soci::use(hash), soci::use(a.userId);
  }
  tx.commit();
}

// Unlike updateAccount(), this refuses a managed account even if the name given is the one it has.
// The single UPDATE needs no transaction of its own.
void OrgStore::renameAccount(const std::string& userCode, const std::string& userName) {
  AccountRow a = requireAccount(userCode);
  std::string name = requireName(userName, 40, "姓名");
  refuseManaged(a);
  s_ << "UPDATE TUser SET UserName=:name WHERE UserID=:id", soci::use(name), soci::use(a.userId);
}

void OrgStore::moveAccount(const std::string& userCode, int deptId) {
  AccountRow a = requireAccount(userCode);
  // The department is checked first, so for a managed account and an unknown department the caller
  // is told about the department.
  requireDepartment(deptId);
  refuseManaged(a);
  s_ << "UPDATE TUser SET DeptID=:dept WHERE UserID=:id", soci::use(deptId), soci::use(a.userId);
}

// Managed accounts are accepted here, because the guard covers name and department, not the
// password. The new hash gets the default cost.
void OrgStore::setPassword(const std::string& userCode, const std::string& password) {
  AccountRow a = requireAccount(userCode);
  std::string hash = hashPassword(password);
  s_ << "UPDATE TUser SET Psw=:psw WHERE UserID=:id", soci::use(hash), soci::use(a.userId);
}

void OrgStore::deleteAccount(const std::string& userCode) {
  AccountRow a = requireAccount(userCode);
  // As in deleteDepartment(), the probe comes before the transaction. The rows are deleted by key,
  // which was read beforehand, so the order of the statements below doesn't decide what they find.
  const bool markers = markersExist();
  Tx tx = begin();
  s_ << "DELETE FROM TPlan WHERE ToID=:id", soci::use(a.userId);
  s_ << "DELETE FROM TPlan WHERE FromID=:id", soci::use(a.userId);
  s_ << "DELETE FROM TUser WHERE UserID=:id", soci::use(a.userId);
  // A key given again later must not inherit the mark.
  if (markers) s_ << "DELETE FROM TDirUser WHERE UserID=:id", soci::use(a.userId);
  tx.commit();
}

// ---- job titles and levels ----

std::vector<NamedRow> OrgStore::names(NameKind k) {
  NameTable t = nameTable(k);
  struct Values {
    int id = 0;
    std::string name;
    soci::indicator iName{};
    void intoAll(soci::statement& st) {
      st.exchange(soci::into(id));
      st.exchange(soci::into(name, iName));
    }
  };
  Query q;
  // Ordered by key, so entries appear in the order in which ascending keys were given.
  q.sql(std::string("SELECT ") + t.id + "," + textColumn(s_, kind_, t.name) + " FROM " + t.table +
        " ORDER BY " + t.id);
  return readRows<Values>(s_, q, [](const Values& v) { return NamedRow{v.id, orEmpty(v.name, v.iName)}; });
}

int OrgStore::addName(NameKind k, const std::string& raw) {
  NameTable t = nameTable(k);
  std::string name = requireName(raw, 30, nameKindText(k));
  Tx tx = begin();
  Query q;
  // Compared after trimming and cutting to 30 bytes, within the one table: a job and a level may
  // have the same name.
  q.sql(std::string("SELECT COUNT(*) FROM ") + t.table + " WHERE " + t.name + "=").text(name);
  if (count(s_, q) > 0) throw OrgRefused(refusal::nameExists(nameKindText(k), name));
  int id = insertWithNextKey(s_, t.keyed, [&](soci::session& s, int key) {
    s << std::string("INSERT INTO ") + t.table + " (" + t.id + "," + t.name + ") VALUES (:id,:name)",
        soci::use(key), soci::use(name);
  });
  tx.commit();
  return id;
}

void OrgStore::renameName(NameKind k, int id, const std::string& raw) {
  NameTable t = nameTable(k);
  std::string name = requireName(raw, 30, nameKindText(k));
  Tx tx = begin();
  Query exists;
  exists.sql(std::string("SELECT COUNT(*) FROM ") + t.table + " WHERE " + t.id + "=").integer(id);
  if (count(s_, exists) == 0) throw OrgRefused(std::string(nameKindText(k)) + " " + std::to_string(id) + " 不存在！");
  Query taken;
  // The entry's own row is left out of the count, so saving a name unchanged passes and simply
  // writes it again. If key 2 is "Manager", renaming key 2 to "Manager" finds 0 rows, while
  // renaming key 1 to it finds 1 and is refused.
  taken.sql(std::string("SELECT COUNT(*) FROM ") + t.table + " WHERE " + t.name + "=").text(name)
      .sql(std::string(" AND ") + t.id + "<>").integer(id);
  if (count(s_, taken) > 0) throw OrgRefused(refusal::nameExists(nameKindText(k), name));
  s_ << std::string("UPDATE ") + t.table + " SET " + t.name + "=:name WHERE " + t.id + "=:id",
      soci::use(name), soci::use(id);
  tx.commit();
}

void OrgStore::deleteName(NameKind k, int id) {
  NameTable t = nameTable(k);
  Tx tx = begin();
  Query used;
  used.sql(std::string("SELECT COUNT(*) FROM TUser WHERE ") + t.userColumn + "=").integer(id);
  Query exists;
  exists.sql(std::string("SELECT COUNT(*) FROM ") + t.table + " WHERE " + t.id + "=").integer(id);
  // An unknown key and one that accounts still refer to get the same refusal. The second count is
  // skipped when the first has already decided.
  if (count(s_, exists) == 0 || count(s_, used) > 0) throw OrgRefused(refusal::kInUse);
  s_ << std::string("DELETE FROM ") + t.table + " WHERE " + t.id + "=:id", soci::use(id);
  tx.commit();
}

std::vector<NamedRow> OrgStore::sendPermissions() {
  struct Values {
    int id = 0;
    std::string name;
    soci::indicator iName{};
    void intoAll(soci::statement& st) {
      st.exchange(soci::into(id));
      st.exchange(soci::into(name, iName));
    }
  };
  Query q;
  q.sql("SELECT SendID," + textColumn(s_, kind_, "SendName") + " FROM TSend ORDER BY SendID");
  return readRows<Values>(s_, q, [](const Values& v) { return NamedRow{v.id, orEmpty(v.name, v.iName)}; });
}

// ---- portal links ----

std::vector<UrlRow> OrgStore::urls() {
  struct Values {
    int id = 0, seq = 0, type = 0;
    std::string url, name;
    soci::indicator iUrl{}, iName{}, iSeq{}, iType{};
    void intoAll(soci::statement& st) {
      st.exchange(soci::into(id));
      st.exchange(soci::into(url, iUrl));
      st.exchange(soci::into(name, iName));
      st.exchange(soci::into(seq, iSeq));
      st.exchange(soci::into(type, iType));
    }
  };
  Query q;
  // The highest key comes first, so links added later are at the top; Seq is returned but doesn't
  // affect the order.
  q.sql("SELECT ID," + textColumn(s_, kind_, "Url") + "," + textColumn(s_, kind_, "UrlName") +
        ",Seq,TypeID FROM TUrl ORDER BY ID DESC");
  return readRows<Values>(s_, q, [](const Values& v) {
    return UrlRow{v.id, orEmpty(v.url, v.iUrl), orEmpty(v.name, v.iName), orZero(v.seq, v.iSeq),
                  orZero(v.type, v.iType)};
  });
}

int OrgStore::addUrl(const UrlRow& row) {
  // The address must not be blank, but the name may be empty and neither is cut to a length here.
  std::string url = trim(row.url);
  if (url.empty()) throw OrgRefused("请输入网址！");
  std::string name = trim(row.name);
  // Values outside 0 to 4 are moved to the nearest end instead of refused: 7 is stored as 4 and -1
  // as 0.
  int type = std::clamp(row.typeId, 0, 4);
  Tx tx = begin();
  Query q;
  q.sql("SELECT COUNT(*) FROM TUrl WHERE Url=").text(url);
  // The window's text for a duplicate address.
  if (count(s_, q) > 0) throw OrgRefused(refusal::userExists(url));
  int id = insertWithNextKey(s_, KeyedTable::Url, [&](soci::session& s, int key) {
    s << "INSERT INTO TUrl (ID,Url,UrlName,Seq,TypeID) VALUES (:id,:url,:name,:seq,:type)",
        soci::use(key), soci::use(url), soci::use(name), soci::use(row.seq), soci::use(type);
  });
  tx.commit();
  return id;
}

}  // namespace mirelo::server

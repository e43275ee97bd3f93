#include "server/core/schema.h"

#include <stdexcept>

#include "server/core/password.h"
#include "server/core/schema_scripts.h"

namespace mirelo::server {

std::string_view schemaScript(DbKind kind) {
  switch (kind) {
    case DbKind::SqlServer: return schema_scripts::sqlserver;
    case DbKind::Oracle: return schema_scripts::oracle;
    case DbKind::MySql: return schema_scripts::mysql;
    case DbKind::Access: return schema_scripts::access;
    case DbKind::SQLite: return schema_scripts::sqlite;
    case DbKind::PostgreSQL: return schema_scripts::postgresql;
  }
  throw std::logic_error("unknown database kind");
}

std::vector<std::string> splitStatements(std::string_view script) {
  std::vector<std::string> out;
  std::string current;
  std::size_t pos = 0;
  while (pos < script.size()) {
    std::size_t nl = script.find('\n', pos);
    std::string_view line = script.substr(pos, nl == std::string_view::npos ? nl : nl - pos);
    pos = nl == std::string_view::npos ? script.size() : nl + 1;
    std::string_view t = line;
    while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
    while (!t.empty() && (t.back() == ' ' || t.back() == '\r')) t.remove_suffix(1);
    if (t.empty() || t.substr(0, 2) == "--") continue;
    if (t.back() == ';') {
      current.append(line.substr(0, line.rfind(';')));
      out.push_back(current);
      current.clear();
    } else {
      current.append(line);
      current += '\n';
    }
  }
  if (current.find_first_not_of(" \n\t\r") != std::string::npos) out.push_back(current);
  return out;
}

bool tablesExist(soci::session& s) {
  for (const char* table : {"TDept", "TUser"}) {
    try {
      int n = 0;
      s << "SELECT COUNT(*) FROM " << table, soci::into(n);
      return true;
    } catch (const std::exception&) {
      // PostgreSQL refuses further statements in a failed transaction; we are in autocommit.
    }
  }
  return false;
}

void createTables(soci::session& s, DbKind kind) {
  if (tablesExist(s))
    throw std::runtime_error("the database already has the Mirelo tables; nothing was changed");
  // PostgreSQL runs the whole script in one transaction (DDL is transactional there); other
  // kinds commit each statement on their own.
  bool tx = kind == DbKind::PostgreSQL || kind == DbKind::SQLite;
  if (tx) s.begin();
  try {
    for (const auto& st : splitStatements(schemaScript(kind))) s << st;
    if (tx) s.commit();
  } catch (...) {
    if (tx) {
      try { s.rollback(); } catch (...) {}
    }
    throw;
  }
}

void seedDemo(soci::session& s, const DemoOptions& opt) {
  if (opt.departments < 1 || opt.users < 0)
    throw std::runtime_error("seed-demo needs at least one department and no negative count");
  int depts = 0, users = 0;
  s << "SELECT COUNT(*) FROM TDept", soci::into(depts);
  s << "SELECT COUNT(*) FROM TUser", soci::into(users);
  if (depts > 0 || users > 0)
    throw std::runtime_error("the database already has departments or accounts; seed-demo only "
                             "fills an empty organisation");

  const std::string hash = hashPassword(opt.password);
  soci::transaction tx(s);

  for (int k = 1; k <= opt.departments; ++k) {
    std::string name = "Dept " + std::to_string(k);
    int pid = k == 1 ? 0 : k / 2;
    s << "INSERT INTO TDept (DeptID,PID,DeptName,IsDel,OrderNumber) VALUES (:id,:pid,:name,'0',:ord)",
        soci::use(k), soci::use(pid), soci::use(name), soci::use(k);
  }
  s << "DELETE FROM TJob";
  const std::string staff = "Staff", manager = "Manager";
  s << "INSERT INTO TJob (JOBID,JOBName) VALUES (1,:n)", soci::use(staff);
  s << "INSERT INTO TJob (JOBID,JOBName) VALUES (2,:n)", soci::use(manager);
  const char* levels[] = {"本部门", "本部门及下属", "全单位"};
  s << "DELETE FROM TLevel";
  s << "DELETE FROM TSend";
  for (int i = 0; i < 3; ++i) {
    std::string name = levels[i];
    int id = i + 1;
    s << "INSERT INTO TLevel (LevelID,LevelName) VALUES (:id,:n)", soci::use(id), soci::use(name);
    s << "INSERT INTO TSend (SendID,SendName) VALUES (:id,:n)", soci::use(id), soci::use(name);
  }

  // Accounts go in batches of bound vectors: one round trip per batch keeps 10 000 accounts
  // well within a minute on a networked database.
  constexpr int kBatch = 500;
  for (int first = 1; first <= opt.users; first += kBatch) {
    int last = std::min(opt.users, first + kBatch - 1);
    std::vector<int> ids, deptIds, jobIds, levelIds, sendIds, boardIds;
    std::vector<std::string> names, codes, psws;
    for (int k = first; k <= last; ++k) {
      ids.push_back(k);
      names.push_back("User " + std::to_string(k));
      codes.push_back("user" + std::to_string(k));
      psws.push_back(hash);
      deptIds.push_back((k - 1) % opt.departments + 1);
      jobIds.push_back(k == 1 ? 2 : 1);
      levelIds.push_back(k == 1 ? 3 : 1);
      sendIds.push_back(k == 1 ? 3 : 0);
      boardIds.push_back(k == 1 ? 1 : 0);
    }
    s << "INSERT INTO TUser (UserID,UserName,UserCode,Psw,DeptID,JobID,LevelID,SendID,BoardID,"
         "Flag,ThePosition) VALUES (:id,:name,:code,:psw,:dept,:job,:lvl,:snd,:brd,'0',:pos)",
        soci::use(ids), soci::use(names), soci::use(codes), soci::use(psws), soci::use(deptIds),
        soci::use(jobIds), soci::use(levelIds), soci::use(sendIds), soci::use(boardIds),
        soci::use(ids);
  }
  tx.commit();
}

}  // namespace mirelo::server

/*
 * Brings departments and accounts in line with the LDAP directory. syncOrganisation reads a whole
 * DirectorySnapshot, then applyDirectory compares it with the database inside one transaction,
 * rolled back for a dry run. The order there matters: departments with parents first, then the
 * accounts that need them, then removal of accounts, and last of departments left empty. TDirDept
 * and TDirUser mark the rows the sync manages, and only marked rows are removed.
 * PeriodicDirectorySync runs the same path as a repeated task and asks for a reload when something
 * changed.
 */
#include "server/ldap/sync.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include "protocol/text.h"
#include "server/org/password.h"
#include "server/org/store.h"

namespace mirelo::server {

namespace {

std::string joinPath(const std::vector<std::string>& p) {
  std::string out;
  for (const auto& n : p) out += (out.empty() ? "" : "/") + n;
  return out;
}

std::vector<std::string> splitPath(const std::string& v) {
  std::vector<std::string> out;
  std::string cur;
  std::istringstream in(v);
  // Blank parts are dropped and spaces around names cut: "研发部/ 开发组/" gives {研发部, 开发组}.
  while (std::getline(in, cur, '/')) {
    auto b = cur.find_first_not_of(' ');
    if (b == std::string::npos) continue;
    out.push_back(cur.substr(b, cur.find_last_not_of(' ') - b + 1));
  }
  return out;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string randomSecret() {
  std::random_device rd;
  std::string s;
  // '!' plus 0 to 89 covers '!' to 'z', so the secret is 32 printable characters without a space.
  for (int i = 0; i < 32; ++i) s += static_cast<char>('!' + rd() % 90);
  return s;
}

}  // namespace

DirectorySnapshot readDirectory(const LdapSettings& settings) {
  DirectorySnapshot out;
  LdapConnection c(settings);
  const std::string login = lower(settings.loginAttribute), name = lower(settings.nameAttribute);
  const bool fromDn = lower(settings.departmentFrom) == "dn";
  const std::string deptAttr = lower(settings.departmentFrom);
  std::vector<std::string> attrs{settings.loginAttribute, settings.nameAttribute, "cn"};
  if (!fromDn) attrs.push_back(settings.departmentFrom);
  // The ou's of BaseDN itself are above the organisation: paths start below them.
  const std::vector<std::string> above = fromDn ? ouPath(settings.baseDn) : std::vector<std::string>{};
  auto below = [&](std::vector<std::string> path) {
    // With BaseDN ou=公司,dc=x, the entry uid=a,ou=组,ou=公司,dc=x has the path {公司, 组} and becomes
    // {组}. A person directly in the base ends with an empty path, which applyDirectory reports and
    // leaves alone.
    if (path.size() >= above.size() && std::equal(above.begin(), above.end(), path.begin()))
      path.erase(path.begin(), path.begin() + static_cast<long>(above.size()));
    return path;
  };
  c.search(settings.baseDn, settings.userFilter, attrs, [&](const LdapEntry& e) {
    DirectoryPerson p;
    p.dn = e.dn;
    if (auto v = e.first(login)) p.login = *v;
    if (auto v = e.first(name)) p.name = *v;
    else if (auto cn = e.first("cn")) p.name = *cn;
    if (fromDn) p.deptPath = below(ouPath(e.dn));
    else if (auto v = e.first(deptAttr)) p.deptPath = splitPath(*v);
    out.people.push_back(std::move(p));
  });
  if (fromDn) {
    // The ou entries' own identity: a renamed or moved ou keeps its department.
    c.search(settings.baseDn, "(objectClass=organizationalUnit)", {"entryUUID", "objectGUID"},
             [&](const LdapEntry& e) {
               const std::string* id = e.first("entryuuid");
               if (!id) id = e.first("objectguid");
               if (!id) return;
               std::string hex;
               static const char digits[] = "0123456789abcdef";
               // entryUUID is text and stays as it is; objectGUID is raw bytes, so the
               // non-printing ones are written as hex. The result is stored in TDirDept and
               // compared on later runs: with a changed encoding, departments already marked would
               // no longer be found by their key.
               for (unsigned char ch : *id) {
                 if (std::isprint(ch)) {
                   hex += static_cast<char>(ch);
                 } else {
                   hex += digits[ch >> 4];
                   hex += digits[ch & 15];
                 }
               }
               out.deptKeys.emplace_back(below(ouPath(e.dn)), "id:" + hex);
             });
  }
  return out;
}

bool SyncReport::changed() const {
  // Taking over a hand-made department, changing its key or updating a stored DN has no counter,
  // so a run with nothing else counts as unchanged and PeriodicDirectorySync does not reload.
  const SyncCounts& c = counts;
  return c.deptsAdded + c.deptsRenamed + c.deptsMoved + c.deptsRemoved + c.usersAdded + c.usersRenamed +
             c.usersMoved + c.usersRemoved >
         0;
}

std::string SyncReport::summary() const {
  const SyncCounts& c = counts;
  std::ostringstream o;
  o << (dryRun ? "目录同步（试运行，未保存）：" : "目录同步：") << "部门 新建 " << c.deptsAdded << "、改名 "
    << c.deptsRenamed << "、移动 " << c.deptsMoved << "、删除 " << c.deptsRemoved << "；帐号 新建 " << c.usersAdded
    << "、改名 " << c.usersRenamed << "、移动 " << c.usersMoved << "、删除 " << c.usersRemoved << "；未处理 "
    << warnings.size() << "；用时 " << static_cast<long long>(seconds * 1000) << " ms";
  return o.str();
}

SyncReport applyDirectory(soci::session& s, DbKind kind, const DirectorySnapshot& dir, bool dryRun) {
  const auto t0 = std::chrono::steady_clock::now();
  SyncReport r;
  r.dryRun = dryRun;
  // Stands ahead of the transaction, so a dry run calls it too and the rollback does not cover it.
  ensureDirectoryTables(s, kind);

  // Its destructor rolls back unless commit was reached, so an exception leaving this function
  // undoes what was written from here on.
  soci::transaction tx(s);
  OrgStore store(s, kind, true);
  store.setDirectorySync(true);

  // What the database holds now.
  std::map<int, DeptRow> depts;
  for (auto& d : store.departments()) depts[d.id] = d;
  std::map<std::string, int> deptByKey;  // managed departments
  std::map<int, std::string> keyOfDept;
  {
    int id = 0;
    std::string key;
    soci::indicator ind{};
    soci::statement st = (s.prepare << "SELECT DeptID,EntryKey FROM TDirDept", soci::into(id), soci::into(key, ind));
    st.execute();
    while (st.fetch()) {
      if (!depts.count(id)) continue;  // gone by other means; its row is dropped below
      keyOfDept[id] = ind == soci::i_ok ? key : "";
      deptByKey[keyOfDept[id]] = id;
    }
  }
  // The state at the start of the run: accounts added, renamed or moved below are not written back
  // into this map, unlike departments, whose map is kept current.
  std::map<std::string, AccountRow> accounts;
  for (auto& a : store.accounts()) accounts[a.userCode] = a;
  std::map<int, std::string> managedUsers;  // UserID -> DN
  {
    int id = 0;
    std::string dn;
    soci::indicator ind{};
    soci::statement st = (s.prepare << "SELECT UserID,EntryDN FROM TDirUser", soci::into(id), soci::into(dn, ind));
    st.execute();
    while (st.fetch()) managedUsers[id] = ind == soci::i_ok ? dn : "";
  }
  // Marks left by rows deleted elsewhere.
  {
    std::set<int> userIds;
    for (auto& [code, a] : accounts) userIds.insert(a.userId);
    for (auto it = managedUsers.begin(); it != managedUsers.end();) {
      if (!userIds.count(it->first)) {
        int id = it->first;
        s << "DELETE FROM TDirUser WHERE UserID=:id", soci::use(id);
        it = managedUsers.erase(it);
      } else {
        ++it;
      }
    }
    // Collected first and deleted after the last fetch, so no row disappears while the statement
    // is still reading the table.
    std::vector<int> stale;
    int id = 0;
    soci::statement st = (s.prepare << "SELECT DeptID FROM TDirDept", soci::into(id));
    st.execute();
    while (st.fetch())
      if (!depts.count(id)) stale.push_back(id);
    for (int d : stale) s << "DELETE FROM TDirDept WHERE DeptID=:id", soci::use(d);
  }

  // Comes after the stale marks are gone, so managedUsers holds only accounts that still exist. On
  // a first run, with nobody managed yet, an empty answer passes because there is nothing it could
  // delete.
  if (dir.people.empty() && !managedUsers.empty())
    throw std::runtime_error("目录没有返回任何人员（BaseDN 或 UserFilter 有误？），为免删除全部目录帐号，本次未作任何修改");

  // ---- departments: every path the people need, parents first ----
  std::map<std::vector<std::string>, std::string> keyOfPath;
  for (auto& [path, key] : dir.deptKeys) keyOfPath[path] = key;
  std::set<std::vector<std::string>> paths;
  // A person in {A, B, C} asks for {A}, {A, B} and {A, B, C}. An ou with no person anywhere below
  // it is therefore not created.
  for (auto& p : dir.people)
    for (std::size_t n = 1; n <= p.deptPath.size(); ++n)
      paths.insert(std::vector<std::string>(p.deptPath.begin(), p.deptPath.begin() + static_cast<long>(n)));
  std::vector<std::vector<std::string>> ordered(paths.begin(), paths.end());
  // Shorter paths first means a parent's id is in deptOfPath before its children look for it.
  // Being stable, the sort keeps the set's order among equals, so which of two departments with
  // the same name comes first does not vary between runs.
  std::stable_sort(ordered.begin(), ordered.end(), [](auto& a, auto& b) { return a.size() < b.size(); });

  std::map<std::vector<std::string>, int> deptOfPath;
  std::set<int> wantedDepts;
  // `except` is the department being renamed, which may keep its own name, or 0 for one not
  // created yet.
  auto nameTaken = [&](const std::string& name, int except) {
    for (auto& [id, d] : depts)
      if (id != except && d.name == name) return true;
    return false;
  };
  auto mark = [&](int deptId, const std::string& key) {
    // Delete and insert serve a new mark and a changed key alike. The old key is not taken out of
    // deptByKey here; a caller that replaces a key erases it first.
    s << "DELETE FROM TDirDept WHERE DeptID=:id", soci::use(deptId);
    s << "INSERT INTO TDirDept (DeptID,EntryKey) VALUES (:id,:k)", soci::use(deptId), soci::use(key);
    keyOfDept[deptId] = key;
    deptByKey[key] = deptId;
  };
  for (const auto& path : ordered) {
    const std::string full = joinPath(path);
    int parentId = 0;
    if (path.size() > 1) {
      auto it = deptOfPath.find(std::vector<std::string>(path.begin(), path.end() - 1));
      if (it == deptOfPath.end()) continue;  // its parent was refused: warned there
      parentId = it->second;
    }
    std::string key = keyOfPath.count(path) ? keyOfPath[path] : "path:" + full;
    // A department first marked by its path gets the entry's key once the directory gives one.
    if (!deptByKey.count(key) && deptByKey.count("path:" + full)) {
      int id = deptByKey["path:" + full];
      deptByKey.erase("path:" + full);
      mark(id, key);
    }
    const std::string wantName = cleanDeptName(path.back());
    if (wantName.empty()) {
      r.warnings.push_back("部门 " + full + " 的名称为空，未处理");
      continue;
    }
    std::string name = wantName;
    // Names are unique in the organisation: a second 开发组 is told apart by its parent.
    auto uniqueName = [&](int except) {
      // For 开发组 under 研发部 the second choice is 开发组(研发部). An empty result means no name is free; a
      // top-level department has no parent to add and so no second choice.
      if (!nameTaken(wantName, except)) return wantName;
      if (parentId && depts.count(parentId)) {
        std::string alt = cleanDeptName(wantName + "(" + depts[parentId].name + ")");
        if (!nameTaken(alt, except)) return alt;
      }
      return std::string();
    };
    auto known = deptByKey.find(key);
    int id = 0;
    if (known != deptByKey.end() && depts.count(known->second)) {
      id = known->second;
      DeptRow& d = depts[id];
      // A name such as 开发组(研发部) already counts as right for 开发组. Without this test, a department
      // told apart by its parent would be up for renaming on each run.
      if (d.name != wantName && !(d.name.rfind(wantName + "(", 0) == 0)) {
        name = uniqueName(id);
        if (name.empty()) {
          r.warnings.push_back("部门 " + d.name + " 未能改名为 " + wantName + "：名称已被其他部门使用");
        } else {
          try {
            store.renameDepartment(id, name);
            r.changes.push_back("部门改名：" + d.name + " -> " + name);
            ++r.counts.deptsRenamed;
            // nameTaken reads this map, so it must follow each successful rename; otherwise later
            // paths would be checked against the old name. After a refusal the old name stays, in
            // the map as in the database.
            d.name = name;
          } catch (const OrgRefused& e) {
            r.warnings.push_back("部门 " + d.name + " 未能改名：" + e.what());
          }
        }
      }
      // A parentId of 0 is the top level. A refused move is only reported: the department keeps
      // its place and still receives its accounts.
      if (d.parentId != parentId) {
        try {
          store.moveDepartment(id, parentId);
          r.changes.push_back("部门移动：" + d.name + " -> " + (parentId ? depts[parentId].name : "顶层"));
          ++r.counts.deptsMoved;
          d.parentId = parentId;
        } catch (const OrgRefused& e) {
          r.warnings.push_back("部门 " + d.name + " 未能移动：" + e.what());
        }
      }
    } else {
      // A hand-made department of the same name in the same place is taken over.
      for (auto& [did, d] : depts)
        if (d.name == wantName && d.parentId == parentId && !keyOfDept.count(did)) id = did;
      // 0 means no match was found. A department taken over already has the wanted name and
      // parent, so marking it is all that is left to do.
      if (id) {
        r.changes.push_back("部门接管：" + full);
      } else {
        name = uniqueName(0);
        if (name.empty()) {
          r.warnings.push_back("部门 " + full + " 未能创建：名称已被其他部门使用");
          continue;
        }
        try {
          id = store.addDepartment(name, parentId);
        } catch (const OrgRefused& e) {
          r.warnings.push_back("部门 " + full + " 未能创建：" + e.what());
          continue;
        }
        // Later paths need the new row at once: to see its name as taken, and to use that name
        // when a child needs a suffix.
        depts[id] = DeptRow{id, parentId, 0, name};
        r.changes.push_back("部门新建：" + full + (name != wantName ? "（名为 " + name + "）" : ""));
        ++r.counts.deptsAdded;
      }
      mark(id, key);
    }
    // Reached only with a department that exists, even if its rename or move was refused. Paths
    // skipped above are missing here, which makes their children and accounts be skipped in turn.
    deptOfPath[path] = id;
    wantedDepts.insert(id);
  }

  // ---- accounts ----
  AccountFields defaults;
  {
    auto jobs = store.names(NameKind::Job), levels = store.names(NameKind::Level);
    // The first job and level listed go to each new account; with an empty list the field keeps
    // its AccountFields default.
    if (!jobs.empty()) defaults.jobId = jobs.front().id;
    if (!levels.empty()) defaults.levelId = levels.front().id;
  }
  std::string unusable;  // one hash of an unknown password for every new account of this run
  std::set<std::string> seen;
  for (const auto& p : dir.people) {
    // Stored trimmed (OrgStore's rule): compared trimmed, or every run would remove and re-add it.
    std::string code = p.login;
    // For a blank login find_first_not_of gives npos, min turns that into the full length, and
    // everything is erased. On the empty string npos + 1 is 0, so the next erase is harmless.
    code.erase(0, std::min(code.size(), code.find_first_not_of(" \t\r\n")));
    code.erase(code.find_last_not_of(" \t\r\n") + 1);
    if (code.empty()) {
      r.warnings.push_back("条目 " + p.dn + " 没有登录名，未处理");
      continue;
    }
    // A login that fitGbk would alter is skipped, not shortened, since a shortened one could
    // coincide with another person's. Display names identify nobody and are simply cut to 40
    // below.
    if (fitGbk(code, 20) != code) {
      r.warnings.push_back("登录名 " + code + " 超过 20 个字节，未处理");
      continue;
    }
    // The login is recorded before its department is checked. An account whose department could
    // not be made therefore still counts as present and escapes the removal below.
    if (!seen.insert(code).second) {
      r.warnings.push_back("登录名 " + code + " 在目录中出现多次，只用第一个");
      continue;
    }
    auto dept = deptOfPath.find(p.deptPath);
    if (p.deptPath.empty() || dept == deptOfPath.end()) {
      r.warnings.push_back("帐号 " + code + " 没有可用的部门，未处理");
      continue;
    }
    std::string name = p.name;
    name.erase(0, std::min(name.size(), name.find_first_not_of(" \t\r\n")));
    name.erase(name.find_last_not_of(" \t\r\n") + 1);
    name = fitGbk(name.empty() ? code : name, 40);
    auto it = accounts.find(code);
    if (it == accounts.end()) {
      // Hashed only when the first new account turns up. The secret itself is kept nowhere, so
      // nobody knows a password that matches.
      if (unusable.empty()) unusable = hashPassword(randomSecret());
      AccountFields f = defaults;
      f.userCode = code;
      f.userName = name;
      int id = 0;
      try {
        id = store.addAccount(dept->second, f, unusable);
      } catch (const OrgRefused& e) {
        r.warnings.push_back("帐号 " + code + " 未能创建：" + e.what());
        continue;
      }
      // Written in the same transaction as the account: without this mark the next run would take
      // the account for a hand-made one.
      s << "INSERT INTO TDirUser (UserID,EntryDN) VALUES (:id,:dn)", soci::use(id), soci::use(p.dn);
      managedUsers[id] = p.dn;
      r.changes.push_back("帐号新建：" + code + " " + name);
      ++r.counts.usersAdded;
      continue;
    }
    const AccountRow& a = it->second;
    auto m = managedUsers.find(a.userId);
    // Unlike a department, a hand-made account with the same login is never taken over; it stays
    // unmarked and so is also out of reach of the removal below.
    if (m == managedUsers.end()) {
      r.warnings.push_back("帐号 " + code + " 是手工建立的，目录中的同名条目未接管");
      continue;
    }
    if (a.userName != name) {
      try {
        store.renameAccount(code, name);
        r.changes.push_back("帐号改名：" + code + " " + a.userName + " -> " + name);
        ++r.counts.usersRenamed;
      } catch (const OrgRefused& e) {
        r.warnings.push_back("帐号 " + code + " 未能改名：" + e.what());
      }
    }
    if (a.deptId != dept->second) {
      store.moveAccount(code, dept->second);
      r.changes.push_back("帐号移动：" + code + " -> " + joinPath(p.deptPath));
      ++r.counts.usersMoved;
    }
    // An entry moved or renamed in the directory keeps its account, which is matched by login;
    // only the stored DN follows.
    if (m->second != p.dn) {
      int id = a.userId;
      s << "UPDATE TDirUser SET EntryDN=:dn WHERE UserID=:id", soci::use(p.dn), soci::use(id);
    }
  }
  // Managed accounts the directory no longer has.
  for (auto& [code, a] : accounts) {
    // Two conditions protect an account: having no mark, or having its login in this snapshot.
    // Removal comes before the department pass so that a department emptied here can go in the
    // same run.
    if (!managedUsers.count(a.userId) || seen.count(code)) continue;
    store.deleteAccount(code);
    r.changes.push_back("帐号删除：" + code + " " + a.userName);
    ++r.counts.usersRemoved;
  }

  // Managed departments the directory no longer has go when nothing is left in them; a hand-made
  // account or department inside keeps them.
  bool removed = true;
  // Removing a child can free its parent, so passes repeat until one removes nothing. For obsolete
  // departments 1 > 2 > 3, the first pass removes 3, the second 2, the third 1, and a fourth ends
  // the loop.
  while (removed) {
    removed = false;
    // Iterates over a copy because the body erases from keyOfDept.
    for (auto& [id, key] : std::map<int, std::string>(keyOfDept)) {
      if (wantedDepts.count(id) || !depts.count(id)) continue;
      bool children = false;
      for (auto& [cid, c] : depts) children = children || (c.parentId == id && cid != id);
      int users = 0;
      // Asked of the database, not of the accounts map, because only the database reflects the
      // moves, additions and deletions of this run. Hand-made accounts count too.
      s << "SELECT COUNT(*) FROM TUser WHERE DeptID=:d", soci::into(users), soci::use(id);
      if (children || users > 0) continue;
      std::string name = depts[id].name;
      store.deleteDepartment(id);
      depts.erase(id);
      keyOfDept.erase(id);
      r.changes.push_back("部门删除：" + name);
      ++r.counts.deptsRemoved;
      removed = true;
    }
  }
  // Departments kept this way retain their mark, so a later run tries again and warns again until
  // they are empty.
  for (auto& [id, key] : keyOfDept)
    if (!wantedDepts.count(id) && depts.count(id))
      r.warnings.push_back("部门 " + depts[id].name + " 已不在目录中，但其中还有其他帐号或部门，保留");

  // A dry run has carried out the same writes up to here, so its report includes refusals the
  // store really gave.
  if (dryRun) tx.rollback();
  else tx.commit();
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return r;
}

SyncReport syncOrganisation(soci::session& s, DbKind kind, const LdapSettings& settings, bool dryRun) {
  const auto t0 = std::chrono::steady_clock::now();
  // Read completely before the transaction opens: a slow directory does not hold one open, and a
  // failed read throws before applyDirectory has touched the database.
  DirectorySnapshot dir = readDirectory(settings);
  SyncReport r = applyDirectory(s, kind, dir, dryRun);
  // Replaces the time measured by applyDirectory with one that includes reading the directory.
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return r;
}

// run() uses the other four members, so they must exist before task_ can call it. Members are
// built in the order the class declares them, not in the order of this list.
PeriodicDirectorySync::PeriodicDirectorySync(LdapSettings settings, Database& db,
                                             std::function<void(const std::string&)> log,
                                             std::function<void()> reload, std::chrono::milliseconds every)
    : settings_(std::move(settings)),
      db_(db),
      log_(std::move(log)),
      reload_(std::move(reload)),
      task_(every, [this] { run(); }) {}

// A std::exception stops here and is logged instead of reaching the task that called. log_ and
// reload_ are called without a check, so both must be set.
void PeriodicDirectorySync::run() {
  try {
    SyncReport r = db_.with([&](soci::session& s) { return syncOrganisation(s, db_.dialect().kind, settings_, false); });
    log_(r.summary());
    if (r.changed()) reload_();
  } catch (const std::exception& e) {
    log_(std::string("目录同步失败，未作任何修改：") + e.what());
  }
}

}  // namespace mirelo::server

#include "server/org/seed.h"

#include <stdexcept>
#include <vector>

#include "server/org/password.h"
#include "server/org/store.h"

namespace mirelo::server {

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

  // Departments, jobs and levels through the organisation's operations, inside this one
  // transaction; on an empty organisation they get the keys 1, 2, ... in this order.
  OrgStore org(s, DbKind::SQLite /* writes only: the kind matters for reads over ODBC */, true);
  for (int k = 1; k <= opt.departments; ++k)
    org.addDepartment("Dept " + std::to_string(k), k == 1 ? 0 : k / 2);
  s << "DELETE FROM TJob";
  org.addName(NameKind::Job, "Staff");
  org.addName(NameKind::Job, "Manager");
  const char* levels[] = {"本部门", "本部门及下属", "全单位"};
  s << "DELETE FROM TLevel";
  s << "DELETE FROM TSend";
  for (int i = 0; i < 3; ++i) {
    std::string name = levels[i];
    int id = i + 1;
    org.addName(NameKind::Level, name);
    s << "INSERT INTO TSend (SendID,SendName) VALUES (:id,:n)", soci::use(id), soci::use(name);
  }

  // Accounts go past OrgStore, in batches of bound vectors sharing one hash: one round trip per
  // batch keeps 10 000 accounts well within a minute on a networked database.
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

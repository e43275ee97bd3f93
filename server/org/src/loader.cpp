/*
 * Builds one in-memory snapshot of the organisation with four plain SELECTs on the caller's
 * session: departments, the job and level names, then accounts. The names go into maps first, so
 * that each account row can be given its job and level text without a join. The order of the rows
 * is kept as the order of the vectors, which other code relies on as the list index.
 */
#include "server/org/loader.h"

#include <map>

#include "protocol/text.h"
#include "server/core/db.h"

namespace mirelo::server {

OrgSnapshot loadOrganisation(soci::session& s, DbKind kind) {
  OrgSnapshot d;
  auto text = [&](const char* column) { return textColumn(s, kind, column); };
  {
    // The statement writes each fetched row into these same variables, so they must outlive it and
    // be copied out before the next fetch. The indicators tell NULL columns apart; a NULL parent
    // or order becomes 0 and a NULL name an empty string.
    int id = 0, pid = 0, order = 0;
    std::string name;
    soci::indicator iPid, iName, iOrder;
    soci::statement st = (s.prepare << "SELECT DeptID,PID," << text("DeptName")
                                    << ",OrderNumber FROM TDept WHERE IsDel='0' "
                                       "ORDER BY OrderNumber ASC",
                          soci::into(id), soci::into(pid, iPid), soci::into(name, iName),
                          soci::into(order, iOrder));
    st.execute();
    while (st.fetch()) {
      Department dept;
      dept.id = id;
      dept.parentId = orZero(pid, iPid);
      dept.name = fitGbk(orEmpty(name, iName), 60);
      dept.order = orZero(order, iOrder);
      d.depts.push_back(std::move(dept));
    }
  }
  // Reads a two-column query of key and name into a map; a NULL name is kept as an empty string,
  // and if a key came twice the later row would win.
  auto readNames = [&s](const std::string& sql) {
    std::map<int, std::string> names;
    int id = 0;
    std::string name;
    soci::indicator iName;
    soci::statement st = (s.prepare << sql, soci::into(id), soci::into(name, iName));
    st.execute();
    while (st.fetch()) names[id] = orEmpty(name, iName);
    return names;
  };
  auto jobs = readNames("SELECT JOBID," + text("JOBName") + " FROM TJob");
  auto levels = readNames("SELECT LevelID," + text("LevelName") + " FROM TLevel");
  {
    int userId = 0, deptId = 0, pos = 0, sendId = 0, boardId = 0, jobId = 0, levelId = 0;
    std::string userName, userCode, psw;
    soci::indicator iName, iCode, iPsw, iDept, iPos, iSend, iBoard, iJob, iLevel;
    soci::statement st =
        (s.prepare << "SELECT UserID," << text("UserName") << "," << text("UserCode") << ","
                   << text("Psw")
                   << ",DeptID,ThePosition,SendID,BoardID,JobID,LevelID FROM TUser "
                      "WHERE Flag='0' ORDER BY ThePosition ASC,UserID",
         soci::into(userId), soci::into(userName, iName), soci::into(userCode, iCode),
         soci::into(psw, iPsw), soci::into(deptId, iDept), soci::into(pos, iPos),
         soci::into(sendId, iSend), soci::into(boardId, iBoard), soci::into(jobId, iJob),
         soci::into(levelId, iLevel));
    st.execute();
    while (st.fetch()) {
      Account a;
      a.userId = userId;
      a.deptId = orZero(deptId, iDept);
      a.userName = fitGbk(orEmpty(userName, iName), 40);
      a.position = orZero(pos, iPos);
      a.userCode = fitGbk(orEmpty(userCode, iCode), 20);
      int job = orZero(jobId, iJob), level = orZero(levelId, iLevel);
      auto j = jobs.find(job);
      auto l = levels.find(level);
      // A job or level key without a row counts as an empty name, so an account with neither still
      // gets "/" as its text.
      a.jobLevel = makeJobLevel(j != jobs.end() ? j->second : std::string(),
                                l != levels.end() ? l->second : std::string());
      a.sendId = orZero(sendId, iSend);
      a.boardId = orZero(boardId, iBoard);
      a.levelId = level;
      a.storedPassword = orEmpty(psw, iPsw);
      d.accounts.push_back(std::move(a));
    }
  }
  return d;
}

}  // namespace mirelo::server

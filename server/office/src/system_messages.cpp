/*
 * Keeps system messages in TMsg as one row per receiver and sends them to clients. A save works
 * out which departments the sender may reach, turns the target into a list of users and inserts a
 * row for each of them in one transaction. Both the push and the save to a single online user go
 * through sendSystemMessages, which reads the receiver's rows and hands the built messages to a
 * callback, so the caller decides which session they leave by. Sending does not remove rows;
 * deleteSysMsg does that at the receiver's request.
 */
#include "server/office/office.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <unordered_set>

#include "protocol/des_str.h"
#include "protocol/framing.h"
#include "protocol/text.h"
#include "common.h"

namespace mirelo::server {

using namespace office_detail;

// Sends all the user's rows in ID order, read or not, with IsRead carried along. A repeated call
// therefore sends the same messages again until they are deleted.
void OfficeServices::sendSystemMessages(std::int32_t userId,
                                        const std::function<void(std::vector<std::uint8_t>)>& send) {
  // Rows are collected first and sent after the database call has ended, so that the session is
  // not held during the sends.
  std::vector<TSysMsg> msgs;
  db_.with([&](soci::session& s) {
    int id = 0, isRead = 0, planId = 0, to = userId;
    std::string from, title, content, trueName, fileName;
    std::tm date{};
    soci::indicator iFrom, iDate, iTitle, iContent, iRead, iPlan, iTrue, iFile;
    auto t = [&](const char* c) { return textColumn(s, db_.dialect().kind, c); };
    soci::statement st = (s.prepare << "SELECT ID," << t("fromObj") << ",SendDate," << t("Title") << ","
                                    << t("Content") << ",isread,PlanID," << t("TrueFileName") << ","
                                    << t("FileName") << " FROM TMsg WHERE toObj=:to ORDER BY ID",
                          soci::into(id), soci::into(from, iFrom), soci::into(date, iDate),
                          soci::into(title, iTitle), soci::into(content, iContent), soci::into(isRead, iRead),
                          soci::into(planId, iPlan), soci::into(trueName, iTrue), soci::into(fileName, iFile),
                          soci::use(to));
    st.execute();
    while (st.fetch()) {
      TSysMsg m;
      m.ID = id;
      m.FromName = fitGbk(orEmpty(from, iFrom), 10);
      m.ToID = userId;
      m.SendDate = dateOr(date, iDate);
      // Set here rather than read: the SELECT does not fetch the type column, which saveSysMsg
      // fills with -1.
      m.Kind = 1;
      m.Title = fitGbk(orEmpty(title, iTitle), 100);
      m.Content = fitGbk(orEmpty(content, iContent), 255);
      m.IsRead = orZero(isRead, iRead);
      m.PlanID = orZero(planId, iPlan);
      m.TrueFileName = fitGbk(orEmpty(trueName, iTrue), 30);
      m.FileName = fitGbk(orEmpty(fileName, iFile), 25);
      msgs.push_back(std::move(m));
    }
  });
  for (const auto& m : msgs) send(buildMessage(cmdSysMsgItem, m));
}

void OfficeServices::pushSystemMessages(const Requester& who, SessionOutput& out) {
  if (!out.isOnline(who.userId)) return;
  sendSystemMessages(who.userId, [&](Bytes m) { out.reply(std::move(m), kGap); });
}

void OfficeServices::saveSysMsg(const Requester& who, const TSysMsg& m, SessionOutput& out) {
  if (who.sendId <= 0) return;  // no permission to send system messages
  // The departments the sender may address: the whole organisation, its own department and
  // those below it, or its own department only.
  const bool everywhere = who.sendId == 3;
  std::unordered_set<std::int32_t> scope;
  if (!everywhere) {
    if (who.sendId == 2) {
      for (auto d : deptSubtree(who.deptId)) scope.insert(d);
    } else {
      scope.insert(who.deptId);
    }
  }
  auto inScope = [&](int dept) { return everywhere || scope.count(dept) > 0; };
  // Mode 0 addresses everybody and needs sendId 3. In mode 3 ToID is a department and can be
  // checked at once; in other modes it is a user, whose department is known only after the query
  // below.
  if (m.Mode == 0 && !everywhere) return;
  if (m.Mode == 3 && !inScope(m.ToID)) return;

  const std::string from = fitGbk(who.userName, 10);
  // A date the database cannot hold is replaced by the current time instead of refusing the
  // message.
  const TDateTime when = usableDate(m.SendDate) ? m.SendDate : settings_.now();
  std::tm date = toTm(when);
  std::string title = fitGbk(m.Title, 100), content = fitGbk(m.Content, 255);
  std::string trueName = fitGbk(m.TrueFileName, 30), fileName = fitGbk(m.FileName, 25);
  int planId = m.PlanID;
  bool single = false;
  db_.with([&](soci::session& s) {
    std::vector<int> receivers;
    {
      int uid = 0, dept = 0;
      soci::indicator iDept;
      int self = who.userId, to = m.ToID;
      // The three queries share one parameter: in mode 0 it is the sender, who is left out,
      // otherwise the department or user in ToID.
      int key = m.Mode == 0 ? self : to;
      const char* sql = m.Mode == 0   ? "SELECT UserID,DeptID FROM TUser WHERE UserID<>:k ORDER BY UserID"
                        : m.Mode == 3 ? "SELECT UserID,DeptID FROM TUser WHERE DeptID=:k ORDER BY UserID"
                                      : "SELECT UserID,DeptID FROM TUser WHERE UserID=:k";
      soci::statement st = (s.prepare << sql, soci::into(uid), soci::into(dept, iDept), soci::use(key));
      st.execute();
      while (st.fetch()) {
        // Leaves the whole database step with nothing inserted and single still false, so nothing
        // is pushed either.
        if (m.Mode != 0 && m.Mode != 3 && !inScope(orZero(dept, iDept))) return;  // outside the scope
        receivers.push_back(uid);
      }
    }
    if (receivers.empty()) return;
    single = m.Mode != 0 && m.Mode != 3;
    int to = 0;
    // One transaction for the whole list: a failure halfway leaves no receiver with the message.
    soci::transaction tx(s);
    soci::statement ins =
        (s.prepare << "INSERT INTO TMsg (toObj,fromObj,SendDate,type,Title,TrueFileName,FileName,Content,isread,"
                      "PlanID) VALUES (:vtoObj,:vfromObj,:vdt,-1,:vTitle,:VTrueFileName,:VFileName,:vbody,0,"
                      ":vPlanID)",
         soci::use(to), soci::use(from), soci::use(date), soci::use(title), soci::use(trueName),
         soci::use(fileName), soci::use(content), soci::use(planId));
    for (int r : receivers) {
      // The statement is prepared once and bound to this variable by reference, so changing it
      // redirects the next insert.
      to = r;
      ins.execute(true);
    }
    tx.commit();
  });
  // One receiver who is online sees it at once; the others at their next push.
  if (single && out.isOnline(m.ToID))
    sendSystemMessages(m.ToID, [&](Bytes msg) { out.sendTo(m.ToID, std::move(msg), kGap); });
}

// Nonzero DeleteOne removes one message, zero removes all of the requester's. Both statements
// match toObj, so an ID belonging to another user deletes nothing.
void OfficeServices::deleteSysMsg(const Requester& who, const TSysMsgDelete& d) {
  int me = who.userId, id = d.ID;
  db_.with([&](soci::session& s) {
    if (d.DeleteOne != 0)
      s << "DELETE FROM TMsg WHERE ID=:id AND toObj=:me", soci::use(id), soci::use(me);
    else
      s << "DELETE FROM TMsg WHERE toObj=:me", soci::use(me);
  });
}

}  // namespace mirelo::server

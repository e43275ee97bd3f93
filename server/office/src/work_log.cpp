/*
 * Saves, reads, deletes and searches work items in TWork, and sends a user's recent ones as
 * summaries. The reading methods assemble a Query from the shared column list and get TWorkData
 * records back through WorkRowValues. Fetching one item and searching also share visibleCondition,
 * so the rules on who sees which type are kept in one place. Changes go by ownership instead:
 * saving over or deleting an existing item first compares its stored UserID with the requester.
 * Saves and the recent list answer with the short TWorkInfo form, fetches and searches with full
 * records.
 */
#include "server/office/office.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "protocol/des_str.h"
#include "protocol/framing.h"
#include "protocol/text.h"
#include "common.h"

namespace mirelo::server {

using namespace office_detail;

namespace {

// One TWork row as it is read.
struct WorkRowValues {
  // WorkID has no indicator because it is never expected to be NULL; SOCI throws if a NULL is
  // fetched without one.
  int workId = 0, userId = 0, typeId = 0, deptId = 0;
  std::string title, trueFileName, fileName, content, userName, remark;
  std::tm createDate{}, workDate{};
  soci::indicator iTitle{}, iTrue{}, iFile{}, iContent{}, iUser{}, iUserName{}, iCreate{}, iWork{}, iType{},
      iDept{}, iRemark{};

  // Qualified where TDept has a column of the same name (the query joins it).
  static std::string columns(soci::session& s, DbKind kind) {
    auto t = [&](const char* c) { return textColumn(s, kind, c); };
    return "WorkID," + t("Title") + "," + t("trueFileName") + "," + t("FileName") + "," + t("Content") + ",UserID," +
           t("UserName") + ",CreateDate,WorkDate,TypeID,TWork.DeptID," + t("Remark");
  }
  // Binds the members by reference, so the object must stay in place while the statement fetches
  // into it.
  void intoAll(soci::statement& st) {
    st.exchange(soci::into(workId));
    st.exchange(soci::into(title, iTitle));
    st.exchange(soci::into(trueFileName, iTrue));
    st.exchange(soci::into(fileName, iFile));
    st.exchange(soci::into(content, iContent));
    st.exchange(soci::into(userId, iUser));
    st.exchange(soci::into(userName, iUserName));
    st.exchange(soci::into(createDate, iCreate));
    st.exchange(soci::into(workDate, iWork));
    st.exchange(soci::into(typeId, iType));
    st.exchange(soci::into(deptId, iDept));
    st.exchange(soci::into(remark, iRemark));
  }
  TWorkData record() const {
    TWorkData w;
    w.WorkID = workId;
    w.Title = fitGbk(orEmpty(title, iTitle), 100);
    const std::string body = orEmpty(content, iContent);
    w.Content = fitGbk(body, TWorkData::kContentCapacity);
    // Measured on the whole stored text in GBK bytes, not on the cut copy in Content, so it can
    // exceed kContentCapacity and show that the text was longer.
    w.ContentLength = static_cast<std::int32_t>(gbkLength(body));
    w.UserID = orZero(userId, iUser);
    w.UserName = fitGbk(orEmpty(userName, iUserName), 20);
    w.CreateDate = dateOr(createDate, iCreate);
    w.WorkDate = dateOr(workDate, iWork);
    w.TypeID = orZero(typeId, iType);
    w.DeptID = orZero(deptId, iDept);
    w.Remark = fitGbk(orEmpty(remark, iRemark), 255);
    w.TrueFileName = fitGbk(orEmpty(trueFileName, iTrue), 30);
    w.FileName = fitGbk(orEmpty(fileName, iFile), 25);
    return w;
  }
};

// Runs a SELECT of WorkRowValues::columns() assembled in `q` and returns its rows.
std::vector<TWorkData> readWorkRows(soci::session& s, Query& q) {
  return readRows<WorkRowValues>(s, q, [](const WorkRowValues& v) { return v.record(); });
}

// The short form for lists and save replies; it leaves out content, remark and file names, which
// getWork supplies.
TWorkInfo workInfo(const TWorkData& w) {
  TWorkInfo i;
  i.WorkID = w.WorkID;
  i.Title = w.Title;
  i.UserID = w.UserID;
  i.UserName = w.UserName;
  i.CreateDate = w.CreateDate;
  i.WorkDate = w.WorkDate;
  i.TypeID = w.TypeID;
  i.DeptID = w.DeptID;
  return i;
}

// One TBoard row as it is read.

// Whether the viewer's scope covers a work item's owner, as a condition on TWork.UserID.
void scopeCondition(Query& q, const Requester& who, const std::vector<std::int32_t>& subtree) {
  switch (who.levelId) {
    // A condition that always holds, so that the caller can append its AND without a special case.
    case 3: q.sql("1=1"); break;
    case 2: {
      q.sql("TWork.UserID IN (SELECT UserID FROM TUser WHERE DeptID IN (");
      // Puts commas between the departments only: a subtree of 4 and 7 is added as 4, comma, 7.
      bool first = true;
      for (auto d : subtree) {
        if (!first) q.sql(",");
        first = false;
        q.integer(d);
      }
      q.sql("))");
      break;
    }
    case 1: q.sql("TWork.UserID IN (SELECT UserID FROM TUser WHERE DeptID=").integer(who.deptId).sql(")"); break;
    default: q.sql("TWork.UserID=").integer(who.userId); break;
  }
}

// The items a viewer may see: his own private ones, everybody's public ones, and those of types
// 2 to 4 whose owner lies within his scope.
void visibleCondition(Query& q, const Requester& who, const std::vector<std::int32_t>& subtree) {
  // The outer parentheses keep the ORs together when callers join this with other conditions. Type
  // 1 matches by owner alone, so even levelId 3 does not show other people's private items here.
  q.sql("((TWork.UserID=").integer(who.userId).sql(" AND TWork.TypeID=1) OR TWork.TypeID=0 OR (");
  scopeCondition(q, who, subtree);
  q.sql(" AND TWork.TypeID IN (2,3,4)))");
}

}  // namespace

void OfficeServices::saveWork(const Requester& who, TWorkData w, SessionOutput& out) {
  // Owner, name and department come from the login and overwrite what the client sent. The
  // UserName column receives the userCode.
  w.UserID = who.userId;
  w.UserName = fitGbk(who.userCode, 20);
  w.DeptID = who.deptId;
  w.Title = fitGbk(w.Title, 100);
  w.Remark = fitGbk(w.Remark, 255);
  w.TrueFileName = fitGbk(w.TrueFileName, 30);
  w.FileName = fitGbk(w.FileName, 25);
  const bool isNew = w.WorkID == 0;
  // A new item gets the server's time; an existing one keeps the date the client sends back, if it
  // is usable.
  if (isNew || !usableDate(w.CreateDate)) w.CreateDate = settings_.now();
  // An unusable WorkDate makes toTm throw here, before the database is touched.
  std::tm created = toTm(w.CreateDate), planned = toTm(w.WorkDate);
  int userId = w.UserID, typeId = w.TypeID, deptId = w.DeptID;
  // Shared by both paths: a new item gets its key from insertWithNextKey, a changed one is put
  // back under its old key.
  auto insert = [&](soci::session& s, int key) {
    s << "INSERT INTO TWork (WorkID,Title,trueFileName,FileName,Content,UserID,UserName,CreateDate,WorkDate,TypeID,"
         "DeptID,Remark) VALUES (:VWorkID,:VTitle,:VtrueFileName,:VFileName,:VContent,:VUserID,:vUserName,"
         ":VCreateDate,:VWorkDate,:VTypeID,:VDeptID,:VRemark)",
        soci::use(key), soci::use(w.Title), soci::use(w.TrueFileName), soci::use(w.FileName), soci::use(w.Content),
        soci::use(userId), soci::use(w.UserName), soci::use(created), soci::use(planned), soci::use(typeId),
        soci::use(deptId), soci::use(w.Remark);
  };
  bool stored = false;
  db_.with([&](soci::session& s) {
    if (isNew) {
      w.WorkID = insertWithNextKey(s, KeyedTable::Work, insert);
      stored = true;
      return;
    }
    int id = w.WorkID, owner = 0;
    soci::indicator iOwner = soci::i_null;
    // An update is a delete and an insert in one transaction, so a failed insert does not lose the
    // old row. An ID without a row passes the owner check and is inserted as given.
    soci::transaction tx(s);
    s << "SELECT UserID FROM TWork WHERE WorkID=:id", soci::use(id), soci::into(owner, iOwner);
    // Leaving without commit rolls back, and stored stays false, so the client gets no reply.
    if (s.got_data() && orZero(owner, iOwner) != who.userId) return;  // somebody else's item
    s << "DELETE FROM TWork WHERE WorkID=:id", soci::use(id);
    insert(s, id);
    tx.commit();
    stored = true;
  });
  if (!stored) return;
  // Converted back from the bound values, so the reply carries the dates as they were written.
  w.CreateDate = fromTm(created);
  w.WorkDate = fromTm(planned);
  out.reply(buildMessage(cmdWorkSave, workInfo(w)), 0);
}

void OfficeServices::getWork(const Requester& who, const TWorkData& req, SessionOutput& out) {
  const auto subtree = who.levelId == 2 ? deptSubtree(who.deptId) : std::vector<std::int32_t>{};
  std::vector<TWorkData> rows;
  db_.with([&](soci::session& s) {
    Query q;
    // The owner test stands beside visibleCondition so that owners can fetch their own items
    // whatever the type.
    q.sql("SELECT " + WorkRowValues::columns(s, db_.dialect().kind) + " FROM TWork WHERE TWork.WorkID=")
        .integer(req.WorkID)
        .sql(" AND (TWork.UserID=")
        .integer(who.userId)
        .sql(" OR ");
    visibleCondition(q, who, subtree);
    q.sql(")");
    rows = readWorkRows(s, q);
  });
  if (rows.empty()) return;  // missing, or not for this viewer's eyes
  out.reply(buildMessage(cmdWorkGet, rows.front()), 0);
}

// Expects at least TWorkData::kSize bytes, which request() checks beforehand; the reply echoes
// that many bytes of the request. The item's ID is read straight from the first four.
void OfficeServices::deleteWork(const Requester& who, std::span<const std::uint8_t> payload, SessionOutput& out) {
  int id = peekInt32(payload, 0), me = who.userId;
  bool deleted = false;
  db_.with([&](soci::session& s) {
    soci::transaction tx(s);
    int owner = 0;
    soci::indicator iOwner = soci::i_null;
    s << "SELECT UserID FROM TWork WHERE WorkID=:id", soci::use(id), soci::into(owner, iOwner);
    if (!s.got_data() || orZero(owner, iOwner) != me) return;  // only the owner's own item
    s << "DELETE FROM TWork WHERE WorkID=:id AND UserID=:me", soci::use(id), soci::use(me);
    tx.commit();
    deleted = true;
  });
  if (deleted) out.reply(rawMessage(cmdWorkDelete, payload.first(TWorkData::kSize)), 0);
}

// The record serves as a filter: WorkDate and CreateDate are the first and last planned date, and
// the text fields are searched as substrings. All conditions given must hold together.
void OfficeServices::queryWork(const Requester& who, const TWorkData& f, SessionOutput& out) {
  const auto subtree = who.levelId == 2 ? deptSubtree(who.deptId) : std::vector<std::int32_t>{};
  const DbKind kind = db_.dialect().kind;
  std::vector<TWorkData> rows;
  db_.with([&](soci::session& s) {
    Query q;
    // The join drops items whose department has no row in TDept.
    q.sql("SELECT " + WorkRowValues::columns(s, kind) + " FROM TWork,TDept WHERE TWork.DeptID=TDept.DeptID");
    // A WorkDate of 100 or less means no date filter. Otherwise both ends are inclusive, and a
    // CreateDate outside the usable range makes toTm throw.
    if (f.WorkDate > 100) q.sql(" AND TWork.WorkDate>=").date(toTm(f.WorkDate)).sql(" AND TWork.WorkDate<=").date(toTm(f.CreateDate));
    auto like = [&](const char* column, const std::string& value) {
      // Blank text adds no condition. Wildcards typed by the user are matched literally: 50%
      // becomes the pattern %50!%%, with ! as the escape character.
      std::string t = trimmed(value);
      if (t.empty()) return;
      q.sql(std::string(" AND ") + column + " LIKE ").text(containsPattern(t, kind)).sql(" ESCAPE '!'");
    };
    like("TWork.Title", f.Title);
    if (f.ContentLength > 1) like("TWork.Content", carriedText(f.Content));
    like("TWork.Remark", f.Remark);
    like("TWork.UserName", f.UserName);
    q.sql(" AND ");
    visibleCondition(q, who, subtree);
    q.sql(" ORDER BY TWork.WorkDate,TWork.Title,TWork.DeptID,TWork.UserID");
    rows = readWorkRows(s, q);
  });
  const auto count = static_cast<std::int32_t>(rows.size());
  for (std::int32_t i = 0; i < count; ++i) {
    TWorkRow r;
    // Rows are numbered from 1 and carry the total, so three hits go out as 1 of 3 to 3 of 3. No
    // hits send no message.
    r.Index = i + 1;
    r.Count = count;
    r.Work = std::move(rows[static_cast<std::size_t>(i)]);
    out.reply(buildMessage(cmdWorkQuery, r), kGap);
  }
}

void OfficeServices::pushWorkSummaries(const Requester& who, SessionOutput& out) {
  std::vector<TWorkData> rows;
  db_.with([&](soci::session& s) {
    Query q;
    q.sql("SELECT " + WorkRowValues::columns(s, db_.dialect().kind) + " FROM TWork WHERE TWork.CreateDate>=")
        .date(toTm(settings_.now() - 3.0))
        .sql(" AND TWork.UserID=")
        .integer(who.userId)
        .sql(" ORDER BY TWork.WorkDate,TWork.TypeID");
    rows = readWorkRows(s, q);
  });
  for (const auto& w : rows) {
    // Checked before each message, so the rest is dropped once the user has gone offline.
    if (!out.isOnline(who.userId)) return;
    out.reply(buildMessage(cmdWorkSave, workInfo(w)), kGap);
  }
}

}  // namespace mirelo::server

/*
 * Keeps the board entries in TBoard and sends them to clients. A saved entry gets its author from
 * the requesting account, is written, and if new and due recently enough is broadcast as a
 * summary; a login is sent the summaries of the past week, and the full entry with its content
 * goes out on request. Reads pass through BoardRowValues, which turns a row into either record.
 * Database work happens inside db_.with, and messages are sent after it returns, so nobody is told
 * of a change that was not stored.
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

// One TBoard row as it is read.
struct BoardRowValues {
  int id = 0, fromId = 0, typeId = 0;
  std::string fromName, whoName, title, trueFileName, fileName, content;
  std::tm createDate{}, hintDate{};
  // SOCI throws when it fetches a NULL that has no indicator, so each column but ID has one.
  soci::indicator iFrom{}, iFromName{}, iWho{}, iCreate{}, iHint{}, iType{}, iTitle{}, iTrue{}, iFile{}, iContent{};

  // SOCI matches columns by position: this list and the calls in intoAll have to keep the same
  // order.
  static std::string columns(soci::session& s, DbKind kind) {
    auto t = [&](const char* c) { return textColumn(s, kind, c); };
    return "ID,FromID," + t("FromName") + "," + t("WhoName") + ",CreateDate,HintDate,typeid," + t("Title") + "," +
           t("TrueFileName") + "," + t("FileName") + "," + t("Content");
  }
  // The statement keeps references to these members, so the object has to stay in place while rows
  // are fetched.
  void intoAll(soci::statement& st) {
    st.exchange(soci::into(id));
    st.exchange(soci::into(fromId, iFrom));
    st.exchange(soci::into(fromName, iFromName));
    st.exchange(soci::into(whoName, iWho));
    st.exchange(soci::into(createDate, iCreate));
    st.exchange(soci::into(hintDate, iHint));
    st.exchange(soci::into(typeId, iType));
    st.exchange(soci::into(title, iTitle));
    st.exchange(soci::into(trueFileName, iTrue));
    st.exchange(soci::into(fileName, iFile));
    st.exchange(soci::into(content, iContent));
  }
  // Fits the texts to the same widths as saveBoard, so rows that came into the table another way
  // are held to them too.
  TBoardInfo info() const {
    TBoardInfo b;
    b.ID = id;
    b.FromID = orZero(fromId, iFrom);
    b.FromName = fitGbk(orEmpty(fromName, iFromName), 40);
    b.WhoName = fitGbk(orEmpty(whoName, iWho), 40);
    b.CreateDate = dateOr(createDate, iCreate);
    b.HintDate = dateOr(hintDate, iHint);
    b.Title = fitGbk(orEmpty(title, iTitle), 100);
    b.TypeID = orZero(typeId, iType);
    return b;
  }
  TBoardData data() const {
    // Built on info(), so a summary and the full entry agree in the fields they share.
    TBoardInfo i = info();
    TBoardData b;
    b.ID = i.ID;
    b.FromID = i.FromID;
    b.FromName = i.FromName;
    b.WhoName = i.WhoName;
    b.CreateDate = i.CreateDate;
    b.HintDate = i.HintDate;
    b.Title = i.Title;
    b.TypeID = i.TypeID;
    const std::string body = orEmpty(content, iContent);
    b.Content = fitGbk(body, TBoardData::kContentCapacity - 1);
    b.ContentLength = static_cast<std::int32_t>(gbkLength(body));
    b.TrueFileName = fitGbk(orEmpty(trueFileName, iTrue), 30);
    b.FileName = fitGbk(orEmpty(fileName, iFile), 25);
    return b;
  }
};

std::vector<BoardRowValues> readBoardRows(soci::session& s, Query& q) {
  return readRows<BoardRowValues>(s, q, [](const BoardRowValues& v) { return v; });
}

}  // namespace

// ID 0 asks for a new entry, another ID replaces the entry that has it. The author fields of the
// record are overwritten with the requesting account, so a client cannot post under another name.
void OfficeServices::saveBoard(const Requester& who, TBoardData b, SessionOutput& out) {
  if (who.boardId <= 0) return;  // may not post
  b.FromID = who.userId;
  b.FromName = fitGbk(who.userCode, 40);
  b.WhoName = fitGbk(b.WhoName, 40);
  b.Title = fitGbk(b.Title, 100);
  b.TrueFileName = fitGbk(b.TrueFileName, 30);
  b.FileName = fitGbk(b.FileName, 25);
  b.TypeID = 0;
  const bool isNew = b.ID == 0;
  // A replaced entry keeps the creation date the client sends back, provided it is usable; a new
  // one is always dated by the server.
  if (isNew || !usableDate(b.CreateDate)) b.CreateDate = settings_.now();
  std::tm created = toTm(b.CreateDate), hint = toTm(b.HintDate);
  int fromId = b.FromID, type = 0;
  // Shared by both paths: the key is a fresh one from insertWithNextKey or the ID of the entry
  // being replaced.
  auto insert = [&](soci::session& s, int key) {
    s << "INSERT INTO TBoard (ID,FromID,FromName,WhoName,CreateDate,HintDate,typeid,Title,TrueFileName,FileName,"
         "Content) VALUES (:vid,:VFromID,:VFromName,:VWhoName,:VCreateDate,:VHintDate,:Vtype,:VTitle,"
         ":VTrueFileName,:VFileName,:VContent)",
        soci::use(key), soci::use(fromId), soci::use(b.FromName), soci::use(b.WhoName), soci::use(created),
        soci::use(hint), soci::use(type), soci::use(b.Title), soci::use(b.TrueFileName), soci::use(b.FileName),
        soci::use(b.Content);
  };
  // Stays false on a refused replace, which keeps the code after db_.with from announcing it.
  bool stored = false;
  db_.with([&](soci::session& s) {
    if (isNew) {
      b.ID = insertWithNextKey(s, KeyedTable::Board, insert);
      stored = true;
      return;
    }
    // A replace: only the author's own entry, and the old row stays if the new one fails.
    int id = b.ID, owner = 0;
    soci::indicator iOwner = soci::i_null;
    soci::transaction tx(s);
    s << "SELECT FromID FROM TBoard WHERE ID=:id", soci::use(id), soci::into(owner, iOwner);
    if (s.got_data() && orZero(owner, iOwner) != who.userId) return;  // rolled back
    // The old row goes first because the new one takes the same ID. If no row had that ID, this
    // deletes nothing and the entry is inserted under it.
    s << "DELETE FROM TBoard WHERE ID=:id", soci::use(id);
    insert(s, id);
    tx.commit();
    stored = true;
  });
  // A replace is stored without telling anybody online.
  if (!stored || !isNew) return;
  // A new entry due from the start of yesterday on goes to everybody online at once.
  if (b.HintDate >= std::floor(settings_.now()) - 1.0) {
    // With now at 45000.6 the bound is 44999.0: an entry due at 44999.0 is broadcast, one due at
    // 44998.9 is only stored.
    TBoardInfo info;
    info.ID = b.ID;
    info.FromID = b.FromID;
    info.FromName = b.FromName;
    info.WhoName = b.WhoName;
    // Taken back from the bound values, so the broadcast carries the dates as they were written.
    info.CreateDate = fromTm(created);
    info.HintDate = fromTm(hint);
    info.Title = b.Title;
    info.TypeID = 0;
    out.broadcast(buildMessage(cmdBoardItem, info), kGap);
  }
}

void OfficeServices::pushBoardSummaries(const Requester& who, SessionOutput& out) {
  if (!out.isOnline(who.userId)) return;
  // Due within the last seven days, by date: from the start of the day a week ago to the end
  // of today.
  const TDateTime today = std::floor(settings_.now());
  std::vector<BoardRowValues> rows;
  db_.with([&](soci::session& s) {
    Query q;
    // With today at 45000 the range runs from 44993.0 to 23:59:59 of day 45000, the fraction
    // 86399/86400 being the last second of a day. Both ends count, which makes eight calendar
    // dates.
    q.sql("SELECT " + BoardRowValues::columns(s, db_.dialect().kind) + " FROM TBoard WHERE HintDate>=")
        .date(toTm(today - 7.0))
        .sql(" AND HintDate<=")
        .date(toTm(today + 86399.0 / 86400.0))
        .sql(" ORDER BY HintDate DESC,CreateDate DESC");
    rows = readBoardRows(s, q);
  });
  for (const auto& r : rows) out.reply(buildMessage(cmdBoardItem, r.info()), kGap);
}

void OfficeServices::getBoard(const TBoardInfo& req, SessionOutput& out) {
  std::vector<BoardRowValues> rows;
  db_.with([&](soci::session& s) {
    Query q;
    q.sql("SELECT " + BoardRowValues::columns(s, db_.dialect().kind) + " FROM TBoard WHERE ID=").integer(req.ID);
    rows = readBoardRows(s, q);
  });
  // An ID without a row gets no answer.
  if (rows.empty()) return;
  out.reply(buildMessage(cmdBoardGet, rows.front().data()), 0);
}

// The payload has to hold at least TBoardData::kSize bytes, since that many are passed on in the
// broadcast; the entry's ID stands at its start.
void OfficeServices::deleteBoard(const Requester& who, std::span<const std::uint8_t> payload, SessionOutput& out) {
  int id = peekInt32(payload, 0);
  bool deleted = false;
  db_.with([&](soci::session& s) {
    int owner = 0;
    soci::indicator iOwner = soci::i_null;
    soci::transaction tx(s);
    s << "SELECT FromID FROM TBoard WHERE ID=:id", soci::use(id), soci::into(owner, iOwner);
    // Leaving without a commit rolls the transaction back, and deleted stays false, so no message
    // goes out.
    if (!s.got_data()) return;
    // The author, or an account that sees the whole organisation's work.
    if (orZero(owner, iOwner) != who.userId && who.levelId != 3) return;
    s << "DELETE FROM TBoard WHERE ID=:id", soci::use(id);
    tx.commit();
    deleted = true;
  });
  if (deleted) out.broadcast(rawMessage(cmdBoardDelete, payload.first(TBoardData::kSize)), kGap, who.userId);
}

}  // namespace mirelo::server

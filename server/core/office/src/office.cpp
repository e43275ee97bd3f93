/*
 * Serves what users do with offline chat messages, system messages, board entries and work items,
 * all kept in database tables. request() picks a handler by command code and decodes the payload
 * for it. A handler checks the requester's rights, runs its SQL inside a db_.with callback and
 * answers through SessionOutput once that callback has ended. storeMessage and
 * deliverStoredMessages are a pair: the one encrypts and files a chat message, the other decrypts
 * it, sends it and deletes the row. Department rights come from the directory snapshot. Bad dates
 * and database errors leave the handlers as exceptions.
 */
#include "server/core/office/office.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <deque>
#include <optional>
#include <stdexcept>
#include <unordered_set>

#include "protocol/des_str.h"
#include "protocol/framing.h"
#include "protocol/text.h"

namespace mirelo::server {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr int kGap = 30;  // ms after each message of a bulk send

// Dates the database can hold and compare as written (four-digit years).
bool usableDate(TDateTime dt) {
  // The upper bound is exclusive, so any time on 9999-12-31 still passes. 0.0, which dateOr gives
  // for a NULL column, fails, and callers take that as "no date given".
  return std::isfinite(dt) && dt >= 1.0 && dt < 2958466.0;  // 1899-12-31 .. 9999-12-31
}

std::tm toTm(TDateTime dt) {
  // usableDate lets 1.x through, which is 1899-12-31, so the year check is what refuses that day.
  // The exception ends the request, and callers convert their dates before they touch a row.
  if (!usableDate(dt) || decodeDateTime(dt).year < 1900) throw std::invalid_argument("date out of range");
  return toDbTime(dt);
}

TDateTime fromTm(const std::tm& t) { return fromDbTime(t); }

// NULL becomes 0.0, a value usableDate rejects, so a missing date stays recognisable.
TDateTime dateOr(const std::tm& t, soci::indicator ind) { return ind == soci::i_ok ? fromTm(t) : 0.0; }

// SendTime of a stored message: its own text form, read back by parseSendTime.
std::string sendTimeText(TDateTime dt) {
  // Numbers are zero-padded, for example "2024-03-05 09:07:02.045", so the milliseconds, which a
  // std::tm could not carry, survive the stay in the table.
  CivilTime c = decodeDateTime(dt);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03d", c.year, c.month, c.day, c.hour,
                c.minute, c.second, c.millisecond);
  return buf;
}

std::optional<TDateTime> parseSendTime(const std::string& text) {
  CivilTime c;
  char s1 = 0, s2 = 0;
  // Five conversions make a date without a time: "2024/3/5" gives n = 5 and is accepted. Time
  // parts that are absent keep the initial values of CivilTime.
  int n = std::sscanf(text.c_str(), "%d%c%d%c%d %d:%d:%d.%d", &c.year, &s1, &c.month, &s2, &c.day, &c.hour,
                      &c.minute, &c.second, &c.millisecond);
  // Both separators must be the same character, so "2024-3/5" is refused.
  if (n < 5 || (s1 != '-' && s1 != '/') || s2 != s1) return std::nullopt;
  if (c.month < 1 || c.month > 12 || c.day < 1 || c.day > 31) return std::nullopt;
  return encodeDateTime(c);
}

// Trim as the clients' texts are meant: control characters and spaces at both ends.
std::string trimmed(std::string_view s) {
  // The casts to unsigned char in the loops matter: where char is signed, the bytes of a Chinese
  // character in UTF-8 are negative and would count as <= ' ' and be cut off.
  std::size_t b = 0, e = s.size();
  while (b < e && static_cast<unsigned char>(s[b]) <= ' ') ++b;
  while (e > b && static_cast<unsigned char>(s[e - 1]) <= ' ') --e;
  return std::string(s.substr(b, e - b));
}

// The part of a body field that was really sent: clients put only the first few bytes of the
// text there (up to the first NUL), which may end in half a character. That half is dropped, so
// that the rest still matches.
std::string carriedText(std::string_view s) {
  // Without a NUL, find gives npos and the whole text stays.
  s = s.substr(0, s.find('\0'));
  // U+FFFD in UTF-8, the mark that stands where half a character could not be converted. The loop
  // takes off several in a row, so "ab" followed by two marks becomes "ab".
  constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  while (s.size() >= kReplacement.size() && s.substr(s.size() - kReplacement.size()) == kReplacement)
    s.remove_suffix(kReplacement.size());
  return std::string(s);
}

// Length in the unit the records count in: two Chinese characters are 6 bytes in UTF-8 but 4 in
// GBK.
std::size_t gbkLength(const std::string& utf8) { return utf8ToGbk(utf8).size(); }

// Puts a command code before a payload that goes back out byte for byte; the two delete handlers
// use it to repeat a request as its own confirmation.
Bytes rawMessage(std::uint8_t code, std::span<const std::uint8_t> payload) {
  Bytes m(1 + payload.size());
  m[0] = code;
  std::copy(payload.begin(), payload.end(), m.begin() + 1);
  return m;
}

// The indicator decides, not the variable: the variables are reused from row to row, so after a
// NULL one may still hold an earlier row's value.
std::string orEmpty(const std::string& s, soci::indicator i) { return i == soci::i_ok ? s : std::string(); }
int orZero(int v, soci::indicator i) { return i == soci::i_ok ? v : 0; }

// A statement whose text and bound values are assembled piece by piece (the work query's
// conditions depend on the request). Every value is a parameter; placeholders are numbered in
// the order they appear, and each is bound once in that order.
class Assembled {
 public:
  Assembled& sql(std::string_view text) {
    text_ += text;
    return *this;
  }
  // The value is stored first, then its address is taken, and the placeholder and the binding are
  // added together. That keeps binds_ in the order of the numbers in the text, which binding by
  // position depends on.
  Assembled& integer(int v) {
    ints_.push_back(v);
    int* p = &ints_.back();
    placeholder();
    binds_.push_back([p](soci::statement& st) { st.exchange(soci::use(*p)); });
    return *this;
  }
  Assembled& text(std::string v) {
    texts_.push_back(std::move(v));
    std::string* p = &texts_.back();
    placeholder();
    binds_.push_back([p](soci::statement& st) { st.exchange(soci::use(*p)); });
    return *this;
  }
  // toTm throws for a date out of range before anything is added, so the query is given up while
  // still being assembled.
  Assembled& date(TDateTime v) {
    dates_.push_back(toTm(v));
    std::tm* p = &dates_.back();
    placeholder();
    binds_.push_back([p](soci::statement& st) { st.exchange(soci::use(*p)); });
    return *this;
  }
  const std::string& statement() const { return text_; }
  // Binds the values to `st`, which has its into elements already.
  void bindTo(soci::statement& st) {
    // The statement keeps references to the values in this object, so the object must outlive the
    // statement and must not be copied in between: a copy's bindings would still point into the
    // first one.
    for (auto& b : binds_) b(st);
  }

 private:
  // Numbers start at 1: sql("a>=").integer(5).sql(" AND b<=").integer(9) gives "a>=:p1 AND
  // b<=:p2".
  void placeholder() { text_ += ":p" + std::to_string(++count_); }

  std::string text_;
  int count_ = 0;
  // Deques, because push_back leaves the addresses of earlier elements valid. In a vector, growth
  // would move the values and leave the pointers held by binds_ dangling.
  std::deque<int> ints_;
  std::deque<std::string> texts_;
  std::deque<std::tm> dates_;
  std::vector<std::function<void(soci::statement&)>> binds_;
};

// One TWork row as it is read.
struct WorkRowValues {
  int workId = 0, userId = 0, typeId = 0, deptId = 0;
  std::string title, trueFileName, fileName, content, userName, remark;
  std::tm createDate{}, workDate{};
  soci::indicator iTitle{}, iTrue{}, iFile{}, iContent{}, iUser{}, iUserName{}, iCreate{}, iWork{}, iType{},
      iDept{}, iRemark{};

  // Qualified where TDept has a column of the same name (the query joins it).
  static std::string columns(soci::session& s, DbKind kind) {
    auto t = [&](const char* c) { return textColumn(s, kind, c); };
    // The order here must be that of intoAll, since columns and variables are matched by position.
    // A new column goes into both at the same place.
    return "WorkID," + t("Title") + "," + t("trueFileName") + "," + t("FileName") + "," + t("Content") + ",UserID," +
           t("UserName") + ",CreateDate,WorkDate,TypeID,TWork.DeptID," + t("Remark");
  }
  // WorkID alone has no indicator, so a NULL there raises an error; a NULL in another column is
  // turned into an empty or zero field by record().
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
    // Counted on the whole body, not on the fitted Content, so it can be larger than what the
    // record carries.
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

// Runs a SELECT assembled in `q` into the columns of `Values` and returns take(values) of each row.
template <class Values, class Take>
auto readRows(soci::session& s, Assembled& q, Take take) {
  // Declared before the statement so that it is destroyed after it: the statement writes each
  // fetched row into these variables.
  Values v;
  soci::statement st(s);
  v.intoAll(st);
  q.bindTo(st);
  // The sequence is fixed: into and use elements are attached first, then alloc, prepare,
  // define_and_bind and execute.
  st.alloc();
  st.prepare(q.statement());
  st.define_and_bind();
  // With false no row is fetched yet; the first fetch() of the loop brings the first row. Since v
  // is overwritten by each fetch, `take` has to return a copy and not a reference into v.
  st.execute(false);
  std::vector<decltype(take(v))> rows;
  while (st.fetch()) rows.push_back(take(v));
  return rows;
}

// Runs a SELECT of WorkRowValues::columns() assembled in `q` and returns its rows.
std::vector<TWorkData> readWorkRows(soci::session& s, Assembled& q) {
  return readRows<WorkRowValues>(s, q, [](const WorkRowValues& v) { return v.record(); });
}

// The short form for lists: Content with its length, Remark and the file names are left out, and a
// client asks for those with cmdWorkGet.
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
struct BoardRowValues {
  int id = 0, fromId = 0, typeId = 0;
  std::string fromName, whoName, title, trueFileName, fileName, content;
  std::tm createDate{}, hintDate{};
  soci::indicator iFrom{}, iFromName{}, iWho{}, iCreate{}, iHint{}, iType{}, iTitle{}, iTrue{}, iFile{}, iContent{};

  static std::string columns(soci::session& s, DbKind kind) {
    auto t = [&](const char* c) { return textColumn(s, kind, c); };
    // Same rule as for the work columns: the order must match intoAll below, name by name.
    return "ID,FromID," + t("FromName") + "," + t("WhoName") + ",CreateDate,HintDate,typeid," + t("Title") + "," +
           t("TrueFileName") + "," + t("FileName") + "," + t("Content");
  }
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
  // Built on info(), so the summary and the full entry of a row cannot disagree in their common
  // fields.
  TBoardData data() const {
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

// Hands back the raw rows, leaving the caller to choose between info() for a list and data() for a
// single entry.
std::vector<BoardRowValues> readBoardRows(soci::session& s, Assembled& q) {
  return readRows<BoardRowValues>(s, q, [](const BoardRowValues& v) { return v; });
}

}  // namespace

std::string roomText(const TChatMessage& m) {
  // RoomCount comes with the message, so it is limited to the array before it drives the loop; a
  // negative count gives an empty text.
  const int count = std::clamp<int>(m.RoomCount, 0, static_cast<int>(kMaxRoom));
  std::string t;
  // Written from the last member to the first, each with a comma after it: 5, 7, 9 become
  // "9,7,5,". The last comma is needed, because parseRoom drops a number without one.
  for (int i = count - 1; i >= 0; --i) t += std::to_string(m.Room[static_cast<std::size_t>(i)]) + ",";
  return t;
}

void parseRoom(std::string_view text, TChatMessage& m) {
  // Count and slots are cleared first, so slots beyond the parsed numbers read 0.
  m.RoomCount = 0;
  m.Room.fill(0);
  std::size_t pos = 0;
  while (pos < text.size() && static_cast<std::size_t>(m.RoomCount) < kMaxRoom) {
    std::size_t comma = text.find(',', pos);
    if (comma == std::string_view::npos) break;  // only comma-terminated numbers count
    std::string item(text.substr(pos, comma - pos));
    pos = comma + 1;
    try {
      std::size_t used = 0;
      long v = std::stol(item, &used);
      // stol stops at the first character it cannot use, so "3a" is skipped here, while "x" or an
      // empty item throws and is skipped below. "12,x,7,9" gives 12 and 7: x is no number and 9
      // has no comma.
      if (used != item.size()) continue;
      m.Room[static_cast<std::size_t>(m.RoomCount++)] = static_cast<std::int32_t>(v);
    } catch (const std::exception&) {
    }
  }
}

std::string containsPattern(std::string_view text, DbKind kind) {
  // SQL Server and Access read [ as the start of a character class.
  const bool brackets = kind == DbKind::SqlServer || kind == DbKind::Access;
  // "50%_a" becomes "%50!%!_a%", and '!' itself is doubled. The query must say ESCAPE '!' for this
  // to work. Going byte by byte is fine in UTF-8, where these ASCII characters do not occur inside
  // a longer character.
  std::string p = "%";
  for (char ch : text) {
    if (ch == '%' || ch == '_' || ch == '!' || (brackets && ch == '[')) p += '!';
    p += ch;
  }
  p += '%';
  return p;
}

OfficeServices::OfficeServices(Database& db, const Directory& directory, OfficeSettings settings)
    : db_(db), directory_(directory), settings_(std::move(settings)) {
  // The default dates and the time windows below read this clock, so a caller can set its own.
  if (!settings_.now) settings_.now = [] { return nowDateTime(); };
}

std::vector<std::int32_t> OfficeServices::deptSubtree(std::int32_t deptId) const {
  // Holding the snapshot keeps these tables alive and unchanged if a reload swaps in new ones
  // during the walk.
  auto dir = directory_.snapshot();
  std::vector<std::int32_t> out;
  std::unordered_set<std::int32_t> seen;
  // Depth first, each department once (a PID cycle in the table cannot loop).
  std::vector<std::int32_t> stack{deptId};
  while (!stack.empty()) {
    std::int32_t d = stack.back();
    stack.pop_back();
    if (!seen.insert(d).second) continue;
    // The starting department is included even when the directory does not know it, so the result
    // is never empty; the IN list of scopeCondition needs that.
    out.push_back(d);
    // Children are pushed in reverse so that they are popped in table order: with 2 and 3 below 1,
    // the result is 1, 2, everything below 2, then 3.
    for (auto it = dir->depts.rbegin(); it != dir->depts.rend(); ++it)
      if (it->PID == d && it->DeptID != d) stack.push_back(it->DeptID);
  }
  return out;
}

// ---- offline messages ----

void OfficeServices::storeMessage(const TChatMessage& m) {
  // The smaller of the claimed length and the text present: a TextLength of 10 with 4 bytes of
  // text gives 4, and a negative one gives 0.
  const std::size_t length =
      std::min<std::size_t>(std::clamp<std::int32_t>(m.TextLength, 0, TChatMessage::kTextCapacity), m.Text.size());
  std::string body = m.Text.substr(0, length);
  // The cipher refuses a text ending in NUL; the body's length is stored beside it and restores
  // such bytes on delivery.
  while (!body.empty() && body.back() == '\0') body.pop_back();
  // For "ab" followed by two NULs, "ab" is encrypted while Length is stored as 4; delivery then
  // fills the text up to 4 bytes again.
  const std::string content = DesEncryptHex(body, settings_.msgKey);
  const std::string sendTime = sendTimeText(usableDate(m.SendTime) ? m.SendTime : settings_.now());
  const std::string room = roomText(m);
  // soci::use binds by reference, so the values need variables that live until the statement has
  // run. The flags go in as integers.
  int sender = m.SenderID, receiver = m.ReceiverID, len = static_cast<int>(length);
  int color = m.FontColor, size = m.FontSize;
  int bold = m.Bold, italic = m.Italic, underline = m.Underline, strike = m.StrikeOut;
  const std::string font = fitGbk(m.FontName, 20);
  const Dialect& d = db_.dialect();
  db_.with([&](soci::session& s) {
    // Size is a reserved word in some databases, hence the dialect's quotes around it. IsRead is
    // not set here, so its column default has to be '0', the value delivery selects by.
    s << "INSERT INTO TMessage (SendTime,Sender,Receiver,Length,Font,Color," + d.fieldQuoteOpen + "Size" +
             d.fieldQuoteClose +
             ",Bold,Italic,Underline,StrikeOut,Content,Room) VALUES (:VSendTime,:VSender,:VReceiver,:VLength,"
             ":VFont,:VColor,:VSize,:VBold,:VItalic,:VUnderline,:VStrikeOut,:VContent,:VRoom)",
        soci::use(sendTime), soci::use(sender), soci::use(receiver), soci::use(len), soci::use(font),
        soci::use(color), soci::use(size), soci::use(bold), soci::use(italic), soci::use(underline),
        soci::use(strike), soci::use(content), soci::use(room);
  });
}

void OfficeServices::deliverStoredMessages(const Requester& who, SessionOutput& out) {
  struct Stored {
    int id;
    TChatMessage msg;
  };
  // Rows are collected first, sent after the session is given back, and deleted last. An error on
  // the way therefore leaves messages to be sent again and does not lose them.
  std::vector<Stored> rows;
  const Dialect& d = db_.dialect();
  db_.with([&](soci::session& s) {
    int id = 0, sender = 0, length = 0, color = 0, size = 0, bold = 0, italic = 0, underline = 0, strike = 0;
    std::string sendTime, font, content, room;
    soci::indicator iTime, iSender, iLength, iFont, iColor, iSize, iBold, iItalic, iUnder, iStrike, iContent, iRoom;
    int receiver = who.userId;
    auto t = [&](const char* c) { return textColumn(s, d.kind, c); };
    soci::statement st =
        (s.prepare << "SELECT ID," << t("SendTime") << ",Sender,Length," << t("Font") << ",Color,"
                   << d.fieldQuoteOpen << "Size" << d.fieldQuoteClose << ",Bold,Italic,Underline,StrikeOut,"
                   << t("Content") << "," << t("Room")
                   << " FROM TMessage WHERE Receiver=:r AND IsRead='0' ORDER BY ID",
         soci::into(id), soci::into(sendTime, iTime), soci::into(sender, iSender), soci::into(length, iLength),
         soci::into(font, iFont), soci::into(color, iColor), soci::into(size, iSize), soci::into(bold, iBold),
         soci::into(italic, iItalic), soci::into(underline, iUnder), soci::into(strike, iStrike),
         soci::into(content, iContent), soci::into(room, iRoom), soci::use(receiver));
    st.execute();
    // The limit is tested before fetch(), so no row is read and then dropped. Rows beyond it keep
    // their place for the next delivery; damaged rows do not count towards it.
    while (rows.size() < settings_.deliverLimit && st.fetch()) {
      TChatMessage m;
      m.ReceiverID = who.userId;
      m.SenderID = orZero(sender, iSender);
      // The resize below relies on this range: a negative stored length would turn into a huge
      // size.
      const int len = std::clamp(orZero(length, iLength), 0, static_cast<int>(TChatMessage::kTextCapacity));
      m.TextLength = len;
      // A time that cannot be read does not hold the message back; it goes out with 0.0.
      m.SendTime = parseSendTime(orEmpty(sendTime, iTime)).value_or(0.0);
      m.Stamp = 0;
      m.FontName = fitGbk(orEmpty(font, iFont), 20);
      m.FontColor = orZero(color, iColor);
      m.FontSize = orZero(size, iSize);
      m.Bold = orZero(bold, iBold) != 0;
      m.Italic = orZero(italic, iItalic) != 0;
      m.Underline = orZero(underline, iUnder) != 0;
      m.StrikeOut = orZero(strike, iStrike) != 0;
      try {
        m.Text = DesDecryptHex(orEmpty(content, iContent), settings_.msgKey);
      } catch (const EDesStringError&) {
        continue;  // a damaged row stays where it is rather than go out as garbage
      }
      // Zero-filled to the stored length: cipher bytes that ended in NUL come back whole.
      m.Text.resize(static_cast<std::size_t>(len), '\0');
      parseRoom(orEmpty(room, iRoom), m);
      rows.push_back({id, std::move(m)});
    }
  });
  // Also needed for the DELETE below, since SOCI refuses an empty vector as a bound value.
  if (rows.empty()) return;
  std::vector<int> sent;
  sent.reserve(rows.size());
  for (auto& r : rows) {
    out.reply(buildMessage(cmdChatMessage, r.msg), kGap);
    sent.push_back(r.id);
  }
  // Each row goes once: deleted as soon as it is on its way.
  db_.with([&](soci::session& s) {
    soci::transaction tx(s);
    // Runs once for each ID in the vector. Deleting by ID and not by receiver spares rows that
    // were skipped as damaged, left over by the limit or stored in the meantime.
    s << "DELETE FROM TMessage WHERE ID=:id", soci::use(sent);
    tx.commit();
  });
}

// ---- system messages ----

void OfficeServices::sendSystemMessages(std::int32_t userId,
                                        const std::function<void(std::vector<std::uint8_t>)>& send) {
  // Gathered first and sent after the callback, so the database session is not held while messages
  // go out.
  std::vector<TSysMsg> msgs;
  db_.with([&](soci::session& s) {
    int id = 0, isRead = 0, planId = 0, to = userId;
    std::string from, title, content, trueName, fileName;
    std::tm date{};
    soci::indicator iFrom, iDate, iTitle, iContent, iRead, iPlan, iTrue, iFile;
    auto t = [&](const char* c) { return textColumn(s, db_.dialect().kind, c); };
    // The user's whole list in the order of storing, read entries included; IsRead in each record
    // tells them apart.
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
  // Asked first, so an absent user costs no query.
  if (!out.isOnline(who.userId)) return;
  sendSystemMessages(who.userId, [&](Bytes m) { out.reply(std::move(m), kGap); });
}

void OfficeServices::saveSysMsg(const Requester& who, const TSysMsg& m, SessionOutput& out) {
  // Mode 0 addresses everybody but the sender, mode 3 the department ToID, any other mode the
  // single user ToID. With sendId 2 in department 4, which has 7 below it, a message to department
  // 7 passes and one to department 9 is dropped without an answer.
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
  if (m.Mode == 0 && !everywhere) return;
  // In mode 3 ToID is the department, so it can be checked here. A single receiver's department is
  // known only after the query, so that check waits for the row.
  if (m.Mode == 3 && !inScope(m.ToID)) return;

  const std::string from = fitGbk(who.userName, 10);
  const TDateTime when = usableDate(m.SendDate) ? m.SendDate : settings_.now();
  std::tm date = toTm(when);
  std::string title = fitGbk(m.Title, 100), content = fitGbk(m.Content, 255);
  std::string trueName = fitGbk(m.TrueFileName, 30), fileName = fitGbk(m.FileName, 25);
  int planId = m.PlanID;
  bool single = false;
  db_.with([&](soci::session& s) {
    std::vector<int> receivers;
    {
      // This inner block ends the SELECT before the transaction opens, so the inserts do not run
      // beside an open result.
      int uid = 0, dept = 0;
      soci::indicator iDept;
      int self = who.userId, to = m.ToID;
      // One parameter serves all three queries: the sender to leave out, the department or the
      // user. Mode 3 does not leave the sender out, so a sender in that department gets a copy
      // too.
      int key = m.Mode == 0 ? self : to;
      const char* sql = m.Mode == 0   ? "SELECT UserID,DeptID FROM TUser WHERE UserID<>:k ORDER BY UserID"
                        : m.Mode == 3 ? "SELECT UserID,DeptID FROM TUser WHERE DeptID=:k ORDER BY UserID"
                                      : "SELECT UserID,DeptID FROM TUser WHERE UserID=:k";
      soci::statement st = (s.prepare << sql, soci::into(uid), soci::into(dept, iDept), soci::use(key));
      st.execute();
      while (st.fetch()) {
        // Leaves the callback with `single` still false, so nothing is stored and nothing is sent.
        if (m.Mode != 0 && m.Mode != 3 && !inScope(orZero(dept, iDept))) return;  // outside the scope
        receivers.push_back(uid);
      }
    }
    if (receivers.empty()) return;
    single = m.Mode != 0 && m.Mode != 3;
    int to = 0;
    soci::transaction tx(s);
    // Prepared once and run for each receiver. It reads `to` by reference at each execute, so the
    // assignment in the loop is what addresses the copy.
    soci::statement ins =
        (s.prepare << "INSERT INTO TMsg (toObj,fromObj,SendDate,type,Title,TrueFileName,FileName,Content,isread,"
                      "PlanID) VALUES (:vtoObj,:vfromObj,:vdt,-1,:vTitle,:VTrueFileName,:VFileName,:vbody,0,"
                      ":vPlanID)",
         soci::use(to), soci::use(from), soci::use(date), soci::use(title), soci::use(trueName),
         soci::use(fileName), soci::use(content), soci::use(planId));
    for (int r : receivers) {
      to = r;
      ins.execute(true);
    }
    // One commit for all copies: if an insert fails, the transaction rolls back and nobody gets
    // the message.
    tx.commit();
  });
  // One receiver who is online sees it at once; the others at their next push.
  if (single && out.isOnline(m.ToID))
    sendSystemMessages(m.ToID, [&](Bytes msg) { out.sendTo(m.ToID, std::move(msg), kGap); });
}

void OfficeServices::deleteSysMsg(const Requester& who, const TSysMsgDelete& d) {
  // Both statements are bound to toObj, so a user deletes from his own list only. With DeleteOne 0
  // the ID is ignored and the whole list goes.
  int me = who.userId, id = d.ID;
  db_.with([&](soci::session& s) {
    if (d.DeleteOne != 0)
      s << "DELETE FROM TMsg WHERE ID=:id AND toObj=:me", soci::use(id), soci::use(me);
    else
      s << "DELETE FROM TMsg WHERE toObj=:me", soci::use(me);
  });
}

// ---- board ----

void OfficeServices::saveBoard(const Requester& who, TBoardData b, SessionOutput& out) {
  if (who.boardId <= 0) return;  // may not post
  // The author is taken from the session, whatever the record claims.
  b.FromID = who.userId;
  b.FromName = fitGbk(who.userCode, 40);
  b.WhoName = fitGbk(b.WhoName, 40);
  b.Title = fitGbk(b.Title, 100);
  b.TrueFileName = fitGbk(b.TrueFileName, 30);
  b.FileName = fitGbk(b.FileName, 25);
  b.TypeID = 0;
  // ID 0 asks for a new entry; any other ID replaces that entry and keeps its CreateDate if the
  // client sent a usable one.
  const bool isNew = b.ID == 0;
  if (isNew || !usableDate(b.CreateDate)) b.CreateDate = settings_.now();
  // Converted before any database work: a HintDate out of range throws here, while the old row is
  // still in place.
  std::tm created = toTm(b.CreateDate), hint = toTm(b.HintDate);
  int fromId = b.FromID, type = 0;
  // Takes the key as a parameter so that both ways can share it: insertWithNextKey supplies a new
  // one, a replace passes the old one.
  auto insert = [&](soci::session& s, int key) {
    s << "INSERT INTO TBoard (ID,FromID,FromName,WhoName,CreateDate,HintDate,typeid,Title,TrueFileName,FileName,"
         "Content) VALUES (:vid,:VFromID,:VFromName,:VWhoName,:VCreateDate,:VHintDate,:Vtype,:VTitle,"
         ":VTrueFileName,:VFileName,:VContent)",
        soci::use(key), soci::use(fromId), soci::use(b.FromName), soci::use(b.WhoName), soci::use(created),
        soci::use(hint), soci::use(type), soci::use(b.Title), soci::use(b.TrueFileName), soci::use(b.FileName),
        soci::use(b.Content);
  };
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
    // An ID without a row passes, and the entry is written again under that ID. A NULL author
    // counts as 0.
    if (s.got_data() && orZero(owner, iOwner) != who.userId) return;  // rolled back
    s << "DELETE FROM TBoard WHERE ID=:id", soci::use(id);
    insert(s, id);
    tx.commit();
    stored = true;
  });
  // Replaced entries are stored without a broadcast.
  if (!stored || !isNew) return;
  // A new entry due from the start of yesterday on goes to everybody online at once.
  if (b.HintDate >= std::floor(settings_.now()) - 1.0) {
    // With now at 45000.6 the limit is 44999.0: an entry due at 44999.0 is sent, one due at
    // 44998.9 is not.
    TBoardInfo info;
    info.ID = b.ID;
    info.FromID = b.FromID;
    info.FromName = b.FromName;
    info.WhoName = b.WhoName;
    // Taken back from std::tm, which holds whole seconds, so clients see the date as it was stored
    // and not as it was sent.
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
    // With now at 45010.7 the range runs from 45003.0 to 45010 plus 86399/86400, which is
    // 23:59:59, the last second a std::tm can express for today.
    Assembled q;
    q.sql("SELECT " + BoardRowValues::columns(s, db_.dialect().kind) + " FROM TBoard WHERE HintDate>=")
        .date(today - 7.0)
        .sql(" AND HintDate<=")
        .date(today + 86399.0 / 86400.0)
        .sql(" ORDER BY HintDate DESC,CreateDate DESC");
    rows = readBoardRows(s, q);
  });
  for (const auto& r : rows) out.reply(buildMessage(cmdBoardItem, r.info()), kGap);
}

void OfficeServices::getBoard(const TBoardInfo& req, SessionOutput& out) {
  std::vector<BoardRowValues> rows;
  db_.with([&](soci::session& s) {
    Assembled q;
    q.sql("SELECT " + BoardRowValues::columns(s, db_.dialect().kind) + " FROM TBoard WHERE ID=").integer(req.ID);
    rows = readBoardRows(s, q);
  });
  // An ID that no longer exists gets no answer.
  if (rows.empty()) return;
  out.reply(buildMessage(cmdBoardGet, rows.front().data()), 0);
}

void OfficeServices::deleteBoard(const Requester& who, std::span<const std::uint8_t> payload, SessionOutput& out) {
  // The entry's ID is the first field of the record, so it is read without decoding the rest.
  int id = peekInt32(payload, 0);
  bool deleted = false;
  db_.with([&](soci::session& s) {
    int owner = 0;
    soci::indicator iOwner = soci::i_null;
    soci::transaction tx(s);
    s << "SELECT FromID FROM TBoard WHERE ID=:id", soci::use(id), soci::into(owner, iOwner);
    // Returning without commit rolls back, and `deleted` stays false, so a missing entry is not
    // announced.
    if (!s.got_data()) return;
    // The author, or an account that sees the whole organisation's work.
    if (orZero(owner, iOwner) != who.userId && who.levelId != 3) return;
    s << "DELETE FROM TBoard WHERE ID=:id", soci::use(id);
    tx.commit();
    deleted = true;
  });
  // The payload must hold at least kSize bytes, since first() on a shorter span is undefined;
  // request() checks this before the call.
  if (deleted) out.broadcast(rawMessage(cmdBoardDelete, payload.first(TBoardData::kSize)), kGap, who.userId);
}

// ---- work items ----

namespace {

// Whether the viewer's scope covers a work item's owner, as a condition on TWork.UserID.
void scopeCondition(Assembled& q, const Requester& who, const std::vector<std::int32_t>& subtree) {
  // For levelId 2 with departments 4 and 7, the list becomes "IN (:p2,:p3)" if one value came
  // before. An empty subtree would give "IN ()", which is no valid SQL, so callers fill it
  // whenever levelId is 2. Other levels do not look at it.
  switch (who.levelId) {
    case 3: q.sql("1=1"); break;
    case 2: {
      q.sql("TWork.UserID IN (SELECT UserID FROM TUser WHERE DeptID IN (");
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
void visibleCondition(Assembled& q, const Requester& who, const std::vector<std::int32_t>& subtree) {
  // The outer parentheses let callers join this with AND or OR without changing its meaning.
  q.sql("((TWork.UserID=").integer(who.userId).sql(" AND TWork.TypeID=1) OR TWork.TypeID=0 OR (");
  scopeCondition(q, who, subtree);
  q.sql(" AND TWork.TypeID IN (2,3,4)))");
}

}  // namespace

void OfficeServices::saveWork(const Requester& who, TWorkData w, SessionOutput& out) {
  w.UserID = who.userId;
  w.UserName = fitGbk(who.userCode, 20);
  // The department at the time of saving. Visibility does not go by it but by the owner's
  // department in TUser; queryWork uses it for the join with TDept.
  w.DeptID = who.deptId;
  w.Title = fitGbk(w.Title, 100);
  w.Remark = fitGbk(w.Remark, 255);
  w.TrueFileName = fitGbk(w.TrueFileName, 30);
  w.FileName = fitGbk(w.FileName, 25);
  const bool isNew = w.WorkID == 0;
  if (isNew || !usableDate(w.CreateDate)) w.CreateDate = settings_.now();
  // As with the board, a WorkDate out of range throws here, before the old row could be deleted.
  std::tm created = toTm(w.CreateDate), planned = toTm(w.WorkDate);
  int userId = w.UserID, typeId = w.TypeID, deptId = w.DeptID;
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
    // Check, delete and insert share one transaction, so a failing insert brings the old item
    // back.
    soci::transaction tx(s);
    s << "SELECT UserID FROM TWork WHERE WorkID=:id", soci::use(id), soci::into(owner, iOwner);
    if (s.got_data() && orZero(owner, iOwner) != who.userId) return;  // somebody else's item
    s << "DELETE FROM TWork WHERE WorkID=:id", soci::use(id);
    insert(s, id);
    tx.commit();
    stored = true;
  });
  if (!stored) return;
  // The answer carries the dates as stored, in whole seconds, and for a new item the key it was
  // given.
  w.CreateDate = fromTm(created);
  w.WorkDate = fromTm(planned);
  out.reply(buildMessage(cmdWorkSave, workInfo(w)), 0);
}

void OfficeServices::getWork(const Requester& who, const TWorkData& req, SessionOutput& out) {
  const auto subtree = who.levelId == 2 ? deptSubtree(who.deptId) : std::vector<std::int32_t>{};
  std::vector<TWorkData> rows;
  db_.with([&](soci::session& s) {
    Assembled q;
    // The owner's clause stands beside the visibility rule so that he can open his own item
    // whatever its type, including types that rule does not name.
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

void OfficeServices::deleteWork(const Requester& who, std::span<const std::uint8_t> payload, SessionOutput& out) {
  int id = peekInt32(payload, 0), me = who.userId;
  bool deleted = false;
  db_.with([&](soci::session& s) {
    soci::transaction tx(s);
    int owner = 0;
    soci::indicator iOwner = soci::i_null;
    s << "SELECT UserID FROM TWork WHERE WorkID=:id", soci::use(id), soci::into(owner, iOwner);
    // A missing item and somebody else's end the same way, without an answer.
    if (!s.got_data() || orZero(owner, iOwner) != me) return;  // only the owner's own item
    s << "DELETE FROM TWork WHERE WorkID=:id AND UserID=:me", soci::use(id), soci::use(me);
    tx.commit();
    deleted = true;
  });
  if (deleted) out.reply(rawMessage(cmdWorkDelete, payload.first(TWorkData::kSize)), 0);
}

void OfficeServices::queryWork(const Requester& who, const TWorkData& f, SessionOutput& out) {
  // The walk through the departments is spared where scopeCondition would not use its result.
  const auto subtree = who.levelId == 2 ? deptSubtree(who.deptId) : std::vector<std::int32_t>{};
  const DbKind kind = db_.dialect().kind;
  std::vector<TWorkData> rows;
  db_.with([&](soci::session& s) {
    Assembled q;
    // The join leaves out items whose DeptID has no row in TDept.
    q.sql("SELECT " + WorkRowValues::columns(s, kind) + " FROM TWork,TDept WHERE TWork.DeptID=TDept.DeptID");
    // In a query record, WorkDate and CreateDate are the start and end of the period. A WorkDate
    // of 100 or less means no period. The end has no such test, so one out of range throws in
    // date().
    if (f.WorkDate > 100) q.sql(" AND TWork.WorkDate>=").date(f.WorkDate).sql(" AND TWork.WorkDate<=").date(f.CreateDate);
    // An empty filter adds no condition. The column name is a literal from the calls below, while
    // the client's text goes in as a parameter, escaped to suit the ESCAPE clause.
    auto like = [&](const char* column, const std::string& value) {
      std::string t = trimmed(value);
      if (t.empty()) return;
      q.sql(std::string(" AND ") + column + " LIKE ").text(containsPattern(t, kind)).sql(" ESCAPE '!'");
    };
    like("TWork.Title", f.Title);
    // Content needs carriedText because a cut text could end in a replacement mark that matches no
    // stored row.
    if (f.ContentLength > 1) like("TWork.Content", carriedText(f.Content));
    like("TWork.Remark", f.Remark);
    like("TWork.UserName", f.UserName);
    q.sql(" AND ");
    visibleCondition(q, who, subtree);
    q.sql(" ORDER BY TWork.WorkDate,TWork.Title,TWork.DeptID,TWork.UserID");
    rows = readWorkRows(s, q);
  });
  const auto count = static_cast<std::int32_t>(rows.size());
  // Each row carries its number and the total, 1 of 3 up to 3 of 3, so a client can tell when the
  // result is complete. An empty result sends no message.
  for (std::int32_t i = 0; i < count; ++i) {
    TWorkRow r;
    r.Index = i + 1;
    r.Count = count;
    r.Work = std::move(rows[static_cast<std::size_t>(i)]);
    out.reply(buildMessage(cmdWorkQuery, r), kGap);
  }
}

void OfficeServices::pushWorkSummaries(const Requester& who, SessionOutput& out) {
  std::vector<TWorkData> rows;
  db_.with([&](soci::session& s) {
    Assembled q;
    // Counted back 72 hours from this moment, not from midnight as for the board.
    q.sql("SELECT " + WorkRowValues::columns(s, db_.dialect().kind) + " FROM TWork WHERE TWork.CreateDate>=")
        .date(settings_.now() - 3.0)
        .sql(" AND TWork.UserID=")
        .integer(who.userId)
        .sql(" ORDER BY TWork.WorkDate,TWork.TypeID");
    rows = readWorkRows(s, q);
  });
  for (const auto& w : rows) {
    // Asked again before each item, so a long list stops once the user has gone.
    if (!out.isOnline(who.userId)) return;
    out.reply(buildMessage(cmdWorkSave, workInfo(w)), kGap);
  }
}

// ---- dispatch ----

void OfficeServices::afterLogin(const Requester& who, SessionOutput& out) {
  // Each part on its own: a failing one does not keep the others back.
  try {
    pushBoardSummaries(who, out);
  } catch (...) {
  }
  try {
    deliverStoredMessages(who, out);
  } catch (...) {
  }
  // Nothing follows this part, so its exception may go on to the caller.
  pushWorkSummaries(who, out);
}

void OfficeServices::request(const Requester& who, std::uint8_t code, std::span<const std::uint8_t> payload,
                             SessionOutput& out) {
  // A code not listed here is ignored. What a handler throws passes through to the caller, and no
  // answer is sent for it.
  switch (code) {
    case cmdSysMsgSend: saveSysMsg(who, decode<TSysMsg>(payload), out); break;
    case cmdSysMsgDelete: deleteSysMsg(who, decode<TSysMsgDelete>(payload)); break;
    case cmdBoardSave: saveBoard(who, decode<TBoardData>(payload), out); break;
    case cmdBoardGet: getBoard(decode<TBoardInfo>(payload), out); break;
    case cmdBoardDelete:
      // The handler repeats kSize bytes of the request, so a shorter one is dropped here; the same
      // holds for work items below.
      if (payload.size() >= TBoardData::kSize) deleteBoard(who, payload, out);
      break;
    case cmdWorkSave: saveWork(who, decode<TWorkData>(payload), out); break;
    case cmdWorkGet: getWork(who, decode<TWorkData>(payload), out); break;
    case cmdWorkDelete:
      if (payload.size() >= TWorkData::kSize) deleteWork(who, payload, out);
      break;
    case cmdWorkQuery: queryWork(who, decode<TWorkData>(payload), out); break;
    default: break;
  }
}

}  // namespace mirelo::server

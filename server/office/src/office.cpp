#include "server/office/office.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "protocol/framing.h"
#include "protocol/text.h"
#include "common.h"

namespace mirelo::server {

namespace office_detail {

// Dates the database can hold and compare as written (four-digit years).
bool usableDate(TDateTime dt) {
  return std::isfinite(dt) && dt >= 1.0 && dt < 2958466.0;  // 1899-12-31 .. 9999-12-31
}

std::tm toTm(TDateTime dt) {
  if (!usableDate(dt) || decodeDateTime(dt).year < 1900) throw std::invalid_argument("date out of range");
  return toDbTime(dt);
}

// Trim as the clients' texts are meant: control characters and spaces at both ends.
std::string trimmed(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && static_cast<unsigned char>(s[b]) <= ' ') ++b;
  while (e > b && static_cast<unsigned char>(s[e - 1]) <= ' ') --e;
  return std::string(s.substr(b, e - b));
}

// The part of a body field that was really sent: clients put only the first few bytes of the
// text there (up to the first NUL), which may end in half a character. That half is dropped, so
// that the rest still matches.
std::string carriedText(std::string_view s) {
  s = s.substr(0, s.find('\0'));
  constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  while (s.size() >= kReplacement.size() && s.substr(s.size() - kReplacement.size()) == kReplacement)
    s.remove_suffix(kReplacement.size());
  return std::string(s);
}

std::size_t gbkLength(const std::string& utf8) { return utf8ToGbk(utf8).size(); }

Bytes rawMessage(std::uint8_t code, std::span<const std::uint8_t> payload) {
  Bytes m(1 + payload.size());
  m[0] = code;
  std::copy(payload.begin(), payload.end(), m.begin() + 1);
  return m;
}

}  // namespace office_detail

using namespace office_detail;

std::string roomText(const TChatMessage& m) {
  const TRecipientSet room = roomMembers(m);
  std::string t;
  for (auto id = room.rbegin(); id != room.rend(); ++id) t += std::to_string(*id) + ",";
  return t;
}

void parseRoom(std::string_view text, TChatMessage& m) {
  TRecipientSet room;
  std::size_t pos = 0;
  while (pos < text.size() && room.size() < kMaxRoom) {
    std::size_t comma = text.find(',', pos);
    if (comma == std::string_view::npos) break;  // only comma-terminated numbers count
    std::string item(text.substr(pos, comma - pos));
    pos = comma + 1;
    try {
      std::size_t used = 0;
      long v = std::stol(item, &used);
      if (used != item.size()) continue;
      room.push_back(static_cast<std::int32_t>(v));
    } catch (const std::exception&) {
      // Not a number (or out of range): that item names nobody and is left out, as a stored
      // room list has always been read.
    }
  }
  setRoomMembers(m, room);
}

std::string containsPattern(std::string_view text, DbKind kind) {
  // SQL Server and Access read [ as the start of a character class.
  const bool brackets = kind == DbKind::SqlServer || kind == DbKind::Access;
  std::string p = "%";
  for (char ch : text) {
    if (ch == '%' || ch == '_' || ch == '!' || (brackets && ch == '[')) p += '!';
    p += ch;
  }
  p += '%';
  return p;
}

OfficeServices::OfficeServices(Database& db, const Organisation& org, OfficeSettings settings)
    : db_(db), org_(org), settings_(std::move(settings)) {
  if (!settings_.now) settings_.now = [] { return nowDateTime(); };
}

// ---- dispatch ----

void OfficeServices::afterLogin(const Requester& who, SessionOutput& out) {
  // Each part on its own: a failing one does not keep the others back, and leaves its line.
  for (auto part : {&OfficeServices::pushBoardSummaries, &OfficeServices::deliverStoredMessages,
                    &OfficeServices::pushWorkSummaries}) {
    try {
      (this->*part)(who, out);
    } catch (const std::exception& e) {
      out.failed(e.what());
    }
  }
}

void OfficeServices::request(const Requester& who, std::uint8_t code, std::span<const std::uint8_t> payload,
                             SessionOutput& out) {
  switch (code) {
    case cmdSysMsgSend: saveSysMsg(who, decode<TSysMsg>(payload), out); break;
    case cmdSysMsgDelete: deleteSysMsg(who, decode<TSysMsgDelete>(payload)); break;
    case cmdBoardSave: saveBoard(who, decode<TBoardData>(payload), out); break;
    case cmdBoardGet: getBoard(decode<TBoardInfo>(payload), out); break;
    case cmdBoardDelete:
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

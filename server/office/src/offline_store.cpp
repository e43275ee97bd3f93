#include "server/office/office.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "protocol/des_str.h"
#include "protocol/framing.h"
#include "protocol/text.h"
#include "common.h"

namespace mirelo::server {

using namespace office_detail;

namespace {

// SendTime of a stored message: its own text form, read back by parseSendTime.
std::string sendTimeText(TDateTime dt) {
  CivilTime c = decodeDateTime(dt);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03d", c.year, c.month, c.day, c.hour,
                c.minute, c.second, c.millisecond);
  return buf;
}

std::optional<TDateTime> parseSendTime(const std::string& text) {
  CivilTime c;
  char s1 = 0, s2 = 0;
  int n = std::sscanf(text.c_str(), "%d%c%d%c%d %d:%d:%d.%d", &c.year, &s1, &c.month, &s2, &c.day, &c.hour,
                      &c.minute, &c.second, &c.millisecond);
  if (n < 5 || (s1 != '-' && s1 != '/') || s2 != s1) return std::nullopt;
  if (c.month < 1 || c.month > 12 || c.day < 1 || c.day > 31) return std::nullopt;
  return encodeDateTime(c);
}
}  // namespace

void OfficeServices::storeMessage(const TChatMessage& m) {
  const std::size_t length =
      std::min<std::size_t>(std::clamp<std::int32_t>(m.TextLength, 0, TChatMessage::kTextCapacity), m.Text.size());
  std::string body = m.Text.substr(0, length);
  // The cipher refuses a text ending in NUL; the body's length is stored beside it and restores
  // such bytes on delivery.
  while (!body.empty() && body.back() == '\0') body.pop_back();
  const std::string content = DesEncryptHex(body, settings_.msgKey);
  const std::string sendTime = sendTimeText(usableDate(m.SendTime) ? m.SendTime : settings_.now());
  const std::string room = roomText(m);
  int sender = m.SenderID, receiver = m.ReceiverID, len = static_cast<int>(length);
  int color = m.FontColor, size = m.FontSize;
  int bold = m.Bold, italic = m.Italic, underline = m.Underline, strike = m.StrikeOut;
  const std::string font = fitGbk(m.FontName, 20);
  const Dialect& d = db_.dialect();
  db_.with([&](soci::session& s) {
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
  std::vector<Stored> rows;
  const Dialect& d = db_.dialect();
  // While this process delivers to the receiver, its other logins leave the claimed rows alone.
  struct Delivering {
    OfficeServices& self;
    std::int32_t receiver;
    bool first;
    Delivering(OfficeServices& s, std::int32_t r) : self(s), receiver(r) {
      std::lock_guard lock(self.deliveringMutex_);
      first = self.delivering_[receiver]++ == 0;
    }
    ~Delivering() {
      std::lock_guard lock(self.deliveringMutex_);
      if (--self.delivering_[receiver] == 0) self.delivering_.erase(receiver);
    }
  };
  auto delivering = std::make_shared<Delivering>(*this, who.userId);
  // A single server is the only one that claims: a claim it finds at a login that is alone was
  // left by a process that ended mid-delivery, and goes back to the store.
  if (!settings_.cluster && delivering->first) releaseClaims({who.userId});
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
    while (rows.size() < settings_.deliverLimit && st.fetch()) {
      TChatMessage m;
      m.ReceiverID = who.userId;
      m.SenderID = orZero(sender, iSender);
      const int len = std::clamp(orZero(length, iLength), 0, static_cast<int>(TChatMessage::kTextCapacity));
      m.TextLength = len;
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
  if (rows.empty()) return;
  {
    std::vector<int> ids;
    for (auto& r : rows) ids.push_back(r.id);
    auto claimed = claimStored(ids);
    std::erase_if(rows, [&](const Stored& r) { return !std::binary_search(claimed.begin(), claimed.end(), r.id); });
  }
  if (rows.empty()) return;
  // A row goes only once its message has been written to the receiver's socket: a login that
  // drops earlier leaves the rest for the next one. The written ones are deleted in batches as
  // they go out, and the last batch when every message has been written or dropped.
  struct Progress {
    std::mutex m;
    std::vector<int> written;
    std::size_t open = 0;
    std::shared_ptr<void> delivering;
  };
  auto progress = std::make_shared<Progress>();
  progress->open = rows.size();
  progress->delivering = delivering;
  for (auto& r : rows) {
    out.replyTracked(buildMessage(cmdChatMessage, r.msg), kGap, [this, progress, id = r.id](bool written) {
      std::vector<int> batch;
      bool last = false;
      {
        std::lock_guard lock(progress->m);
        if (written) progress->written.push_back(id);
        last = --progress->open == 0;
        if (!last && progress->written.size() < kDeleteBatch && written) return;
        batch.swap(progress->written);
      }
      if (!batch.empty()) deleteStored(batch);
      if (!written) unclaimStored({id});  // back in the store for the next login
      if (last) {
        std::lock_guard lock(progress->m);
        progress->delivering.reset();
      }
    });
  }
}

std::vector<int> OfficeServices::claimStored(const std::vector<int>& ids) {
  std::vector<int> claimed;
  db_.with([&](soci::session& s) {
    claimed.clear();
    soci::transaction tx(s);
    int id = 0;
    soci::statement st = (s.prepare << "UPDATE TMessage SET IsRead='C' WHERE ID=:id AND IsRead='0'", soci::use(id));
    for (int each : ids) {
      id = each;
      st.execute(true);
      // Another login claimed (or delivered) it first.
      if (st.get_affected_rows() == 1) claimed.push_back(each);
    }
    tx.commit();
  });
  std::sort(claimed.begin(), claimed.end());
  return claimed;
}

void OfficeServices::unclaimStored(const std::vector<int>& ids) {
  db_.with([&](soci::session& s) {
    soci::transaction tx(s);
    s << "UPDATE TMessage SET IsRead='0' WHERE ID=:id AND IsRead='C'", soci::use(ids);
    tx.commit();
  });
}

void OfficeServices::releaseClaims(const std::vector<std::int32_t>& receivers) {
  std::vector<int> ids(receivers.begin(), receivers.end());
  if (ids.empty()) return;
  db_.with([&](soci::session& s) {
    soci::transaction tx(s);
    s << "UPDATE TMessage SET IsRead='0' WHERE Receiver=:r AND IsRead='C'", soci::use(ids);
    tx.commit();
  });
}

void OfficeServices::deleteStored(const std::vector<int>& ids) {
  db_.with([&](soci::session& s) {
    soci::transaction tx(s);
    s << "DELETE FROM TMessage WHERE ID=:id", soci::use(ids);
    tx.commit();
  });
}

}  // namespace mirelo::server

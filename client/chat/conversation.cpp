#include "client/chat/conversation.h"

#include <QStringList>
#include <algorithm>

#include "client/chat/composition.h"

namespace mirelo::client {

namespace {

bool contains(const RecipientSet& s, std::int32_t id) { return std::find(s.begin(), s.end(), id) != s.end(); }

bool startsWith(const QString& s, const char* prefix) { return s.startsWith(QLatin1String(prefix), Qt::CaseInsensitive); }

}  // namespace

bool sameConversation(const RecipientSet& a, const RecipientSet& b) {
  if (a.size() != b.size()) return false;
  // Both ways, so that a set holding one ID twice is not taken for another conversation.
  return std::all_of(a.begin(), a.end(), [&](std::int32_t id) { return contains(b, id); }) &&
         std::all_of(b.begin(), b.end(), [&](std::int32_t id) { return contains(a, id); });
}

bool isSystemMessageSet(const RecipientSet& s) { return contains(s, kSystemMessageId); }

RecipientSet readRecipientSet(std::span<const std::uint8_t> in, std::size_t offset) {
  const int n = std::clamp<int>(peekInt32(in, offset), 0, kMaxParticipants);
  RecipientSet s;
  s.reserve(n);
  for (int i = 0; i < n; ++i) s.push_back(peekInt32(in, offset + 4 + 4 * static_cast<std::size_t>(i)));
  return s;
}

void writeRecipientSet(std::span<std::uint8_t> out, std::size_t offset, const RecipientSet& s) {
  const std::size_t n = std::min<std::size_t>(s.size(), kMaxParticipants);
  pokeInt32(out, offset, static_cast<std::int32_t>(n));
  for (std::size_t i = 0; i < kMaxParticipants; ++i) pokeInt32(out, offset + 4 + 4 * i, i < n ? s[i] : 0);
}

RecipientSet conversationOfMessage(const TChatMessage& m, std::int32_t ownId) {
  RecipientSet room = roomMembers(m);
  if (room.size() >= 2 && contains(room, ownId) && contains(room, m.SenderID) && !isSystemMessageSet(room))
    return room;
  return {ownId, m.SenderID};
}

std::vector<std::uint8_t> encodeInvite(const TInviteInfo& r) {
  std::vector<std::uint8_t> out(TInviteInfo::kSize, 0);
  pokeInt32(out, 0, r.TargetID);
  writeRecipientSet(out, 4, r.Added);
  writeRecipientSet(out, 4 + kRecipientSetSize, r.OldSet);
  return out;
}

TInviteInfo decodeInvite(std::span<const std::uint8_t> in) {
  if (in.size() < TInviteInfo::kSize) throw RecordError("invitation record too short");
  TInviteInfo r;
  r.TargetID = peekInt32(in, 0);
  r.Added = readRecipientSet(in, 4);
  r.OldSet = readRecipientSet(in, 4 + kRecipientSetSize);
  return r;
}

std::vector<std::uint8_t> encodeTyping(const TTypingInfo& r) {
  std::vector<std::uint8_t> out(TTypingInfo::kSize, 0);
  pokeInt32(out, 0, r.TargetID);
  pokeInt32(out, 4, r.SenderID);
  out[8] = r.Typing ? 1 : 0;
  writeRecipientSet(out, 12, r.Set);
  return out;
}

TTypingInfo decodeTyping(std::span<const std::uint8_t> in) {
  if (in.size() < TTypingInfo::kSize) throw RecordError("typing record too short");
  TTypingInfo r;
  r.TargetID = peekInt32(in, 0);
  r.SenderID = peekInt32(in, 4);
  r.Typing = in[8] != 0;
  r.Set = readRecipientSet(in, 12);
  return r;
}

InviteResult addInvitees(RecipientSet& set, const std::vector<std::int32_t>& ticked) {
  InviteResult r;
  for (std::int32_t id : ticked) {
    if (contains(set, id)) continue;
    if (static_cast<int>(set.size()) >= kMaxParticipants) {
      r.refused = true;
      break;
    }
    set.push_back(id);
    r.added.push_back(id);
  }
  return r;
}

QString inviteLimitText() {
  return QStringLiteral("多人对话环境的最大收件人数不得超过 ") + QString::number(kMaxParticipants - 1) + QStringLiteral(" 个");
}

void applyInvitation(RecipientSet& set, const RecipientSet& added) {
  for (std::int32_t id : added)
    if (!contains(set, id) && static_cast<int>(set.size()) < kMaxParticipants) set.push_back(id);
}

TypingDecision typingNoticeFor(const TypingState& s) {
  if (s.empty) return {!s.wasEmpty, false};
  const bool due = s.sentAtMs < 0 || s.nowMs - s.sentAtMs > kTypingIntervalMs;
  const bool send = due && s.listedParticipants == 1 && !s.audioOpen && !s.videoOpen && s.partnerReachable;
  return {send, true};
}

QString typingNoticeText(const QString& name) { return (name + QStringLiteral(" 正在输入消息...")).left(56); }

QString unreachableNoticeText(const QStringList& names) {
  return QStringLiteral("因为没有联机，") + names.join(QLatin1Char(',')) + QStringLiteral(" 可能无法收到您的消息！");
}

int dragSplitter(const SplitterGeometry& g, int from, int to) {
  if (to == from) return from;
  if (to < from && to - g.paneTop <= kMinPaneHeight - 1) return from;
  if (to > from && g.inputBottom - (to + kSplitterHeight) < kMinDraggedInputHeight) return from;
  if (to < 80 || to > g.windowHeight - 120) return from;
  return to;
}

LinkDispatch classifyLink(const QString& url) {
  LinkDispatch d;
  QString t = url;
  t.remove(QStringLiteral("about:blank"), Qt::CaseInsensitive);
  t.remove(QStringLiteral("about:"), Qt::CaseInsensitive);
  d.target = t.trimmed();
  const qsizetype us = d.target.indexOf(QLatin1Char('_'));
  d.id = us < 0 ? QString() : d.target.mid(us + 1);
  const QString& s = d.target;
  if (s == QStringLiteral("PopMenu")) {
    d.kind = LinkKind::PopMenu;
  } else if (startsWith(s, "TFAccept")) {
    d.kind = LinkKind::FileAccept;
  } else if (startsWith(s, "TFCancel") || startsWith(s, "TFdecline") || startsWith(s, "TFStop")) {
    d.kind = LinkKind::FileFlow;
  } else if (startsWith(s, "File://")) {
    d.kind = LinkKind::OpenFile;
    d.path = QString(d.id).replace(QStringLiteral("%20"), QStringLiteral(" "));
  } else if (startsWith(s, "AHCancel") || startsWith(s, "AHdecline") || startsWith(s, "AHAccept")) {
    d.kind = LinkKind::AudioFlow;
  } else if (startsWith(s, "AHStop") || startsWith(s, "VHStop")) {
    d.kind = LinkKind::MediaStop;
  } else if (startsWith(s, "VHCancel") || startsWith(s, "VHdecline") || startsWith(s, "VHAccept")) {
    d.kind = LinkKind::VideoFlow;
  } else if (startsWith(s, "http://") || startsWith(s, "https://")) {
    d.kind = LinkKind::External;
  }
  return d;
}

}  // namespace mirelo::client

/*
 * Works only on values passed in and keeps no state, so the caller supplies the clock, the
 * geometry and the participant sets, and carries out the decision returned. The set functions
 * share one linear membership test and treat a set as unordered. Inviter and invited side apply
 * the same duplicate check and limit, so equal sets given the same additions stay equal.
 */
#include "client/chat/conversation.h"

#include <QStringList>
#include <algorithm>

#include "client/chat/composition.h"

namespace mirelo::client {

namespace {

bool contains(const TRecipientSet& s, std::int32_t id) { return std::find(s.begin(), s.end(), id) != s.end(); }

bool startsWith(const QString& s, const char* prefix) { return s.startsWith(QLatin1String(prefix), Qt::CaseInsensitive); }

}  // namespace

bool sameConversation(const TRecipientSet& a, const TRecipientSet& b) {
  // {1,1,2} and {1,2,3} have equal counts and pass the first test below; only the reverse test,
  // which fails on 3, tells them apart.
  if (a.size() != b.size()) return false;
  // Both ways, so that a set holding one ID twice is not taken for another conversation.
  return std::all_of(a.begin(), a.end(), [&](std::int32_t id) { return contains(b, id); }) &&
         std::all_of(b.begin(), b.end(), [&](std::int32_t id) { return contains(a, id); });
}

bool isSystemMessageSet(const TRecipientSet& s) { return contains(s, kSystemMessageId); }

TRecipientSet conversationOfMessage(const TChatMessage& m, std::int32_t ownId) {
  TRecipientSet room = roomMembers(m);
  // A room holding the system ID is turned down as well, so a message from -1 ends up in the pair
  // of us and -1.
  if (room.size() >= 2 && contains(room, ownId) && contains(room, m.SenderID) && !isSystemMessageSet(room))
    return room;
  return {ownId, m.SenderID};
}

InviteResult addInvitees(TRecipientSet& set, const std::vector<std::int32_t>& ticked) {
  InviteResult r;
  for (std::int32_t id : ticked) {
    // Tested before the limit, so ticking someone already present does not count as a refusal in a
    // full set. With 15 in the set and two new IDs, the first is added and the second sets
    // refused.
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
  // The set includes the user, so 16 participants make 15 recipients.
  return QStringLiteral("多人对话环境的最大收件人数不得超过 ") + QString::number(kMaxParticipants - 1) + QStringLiteral(" 个");
}

void applyInvitation(TRecipientSet& set, const TRecipientSet& added) {
  for (std::int32_t id : added)
    if (!contains(set, id) && static_cast<int>(set.size()) < kMaxParticipants) set.push_back(id);
}

TypingDecision typingNoticeFor(const TypingState& s) {
  // Emptying the box sends one notice with the flag off, regardless of the interval and the
  // partner's state, so that the typing line can be ended.
  if (s.empty) return {!s.wasEmpty, false};
  // A negative sentAtMs makes the first notice due at once. After that the comparison is strict:
  // 5000 ms is too early, 5001 ms is due.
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
  // Each minimum is checked only in the direction that shrinks its side, so a pane already too
  // small can still be enlarged. With paneTop 10, dragging up to 155 is accepted and 154 refused;
  // with inputBottom 600, dragging down to 479 is accepted and 480 refused.
  if (to < from && to - g.paneTop <= kMinPaneHeight - 1) return from;
  if (to > from && g.inputBottom - (to + kSplitterHeight) < kMinDraggedInputHeight) return from;
  if (to < 80 || to > g.windowHeight - 120) return from;
  return to;
}

LinkDispatch classifyLink(const QString& url) {
  LinkDispatch d;
  QString t = url;
  // The longer prefix must go first: removing "about:" from "about:blank" would leave "blank" in
  // the target.
  t.remove(QStringLiteral("about:blank"), Qt::CaseInsensitive);
  t.remove(QStringLiteral("about:"), Qt::CaseInsensitive);
  d.target = t.trimmed();
  const qsizetype us = d.target.indexOf(QLatin1Char('_'));
  // Only the first underscore separates, so "TFAccept_12_3" gives the id "12_3".
  d.id = us < 0 ? QString() : d.target.mid(us + 1);
  const QString& s = d.target;
  // Matched exactly, including case, while the prefixes below ignore case.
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

/*
 * Routes chat traffic between the peer layer, the server link, the history and the open
 * conversations in all_, which are told apart by their participant sets. Incoming records meet in
 * find(): messages may create a conversation, while invitations and typing notices only look one
 * up. Received messages are written to the history before the signal that shows them, and sent
 * ones are logged by the conversation's own queue. Nothing arrives until attach() has run;
 * endLogin() flushes the queues before clear() destroys the conversations and invalidates the
 * pointers handed out by signals.
 */
#include "client/chat/conversations.h"

#include <QDir>
#include <algorithm>

#include "client/chat/rendering.h"
#include "client/contacts/directory.h"
#include "client/core/client_session.h"
#include "client/peer/peer_sessions.h"
#include "protocol/codes.h"
#include "protocol/framing.h"

namespace mirelo::client {

Conversation::Conversation(const TRecipientSet& set, ChatSendQueue::SendFn send, ChatSendQueue::LogFn log)
    : recipients_(set), queue_(std::move(send), std::move(log)) {}

Conversations::Conversations(ConversationsLink link, QObject* parent) : QObject(parent), link_(std::move(link)) {
  // Only functions the caller left empty are filled in, so a supplied one takes precedence. The
  // lambdas hold the bare pointer, so the peer sessions must outlive their use.
  if (PeerSessions* p = link_.peers) {
    if (!link_.sendChat) link_.sendChat = [p](TChatMessage& m) { return p->sendChat(m); };
    if (!link_.sendTyping) link_.sendTyping = [p](std::span<const std::uint8_t> r) { return p->sendTyping(r); };
    if (!link_.sendToServer)
      link_.sendToServer = [p](std::vector<std::uint8_t> packet) { return p->sendToServer(std::move(packet)); };
  }
}

Conversations::~Conversations() = default;

// Call once: a second call would connect the signals again and handle each message twice.
void Conversations::attach() {
  if (PeerSessions* p = link_.peers) {
    connect(p, &PeerSessions::chatReceived, this, &Conversations::onChatReceived);
    connect(p, &PeerSessions::storedMessageArrived, this, [this](const TChatMessage&) { drainInbox(); });
    connect(p, &PeerSessions::undeliverable, this, &Conversations::onUndeliverable);
    connect(p, &PeerSessions::typingReceived, this, [this](const QByteArray& r) {
      // The span points into the signal's byte array and is valid only during this call; onTyping
      // decodes it into its own record straight away.
      onTyping({reinterpret_cast<const std::uint8_t*>(r.constData()), static_cast<std::size_t>(r.size())});
    });
  }
  if (ClientSession* s = link_.session) {
    // A handler already registered for invitations is left in place.
    if (!s->dispatcher().entry(cmdInvite).handler) s->dispatcher().on(cmdInvite, [this](auto p) { onInvite(p); });
    // Messages kept in the inbox file by an earlier run go to their conversations once the
    // directory is in.
    connect(s, &ClientSession::loginCompleted, this, &Conversations::drainInbox, Qt::QueuedConnection);
  }
}

// Returns 0 while there is no own account, which drainInbox() takes as the sign to wait.
std::int32_t Conversations::ownId() const {
  const TEmployeeInfo* me = link_.directory ? link_.directory->MyAccount() : nullptr;
  return me ? me->UserID : 0;
}

QString Conversations::ownName() const {
  const TEmployeeInfo* me = link_.directory ? link_.directory->MyAccount() : nullptr;
  return me ? QString::fromStdString(me->UserName) : QString();
}

QString Conversations::displayName(std::int32_t id) const {
  const TEmployeeInfo* e = link_.directory ? link_.directory->FindAccount(id) : nullptr;
  return e ? QString::fromStdString(e->UserName) : QString();
}

// Built afresh for each record, so a changed account or name is picked up by the next write.
ChatHistoryContext Conversations::historyContext() {
  ChatHistoryContext ctx;
  ctx.historyDir = link_.historyDir;
  if (!ctx.historyDir.isEmpty()) QDir().mkpath(ctx.historyDir);
  ctx.ownId = ownId();
  ctx.ownName = ownName();
  ctx.nameOf = [this](std::int32_t id) { return displayName(id); };
  return ctx;
}

bool Conversations::writeHistory(const TChatMessage& m) {
  // A failure is logged and shown to the user once per file by the history writer itself.
  return WriteChatHistory(historyContext(), m).ok;
}

Conversation* Conversations::find(const TRecipientSet& set, bool create) {
  // Every known participant gets his chat session now, so the first message finds it ready.
  const std::int32_t me = ownId();
  if (link_.peers && link_.directory)
    for (std::int32_t id : set)
      if (id != me && link_.directory->FindAccount(id)) link_.peers->chatSession(id, true);
  // Ruled out before the search, so callers must be ready for null even when they ask for
  // creation.
  if (set.empty() || static_cast<int>(set.size()) > kMaxParticipants) return nullptr;
  for (const auto& c : all_)
    if (sameConversation(c->recipients_, set)) return c.get();
  if (!create) return nullptr;
  auto c = std::make_unique<Conversation>(
      set, [this](TChatMessage& m) { return link_.sendChat ? link_.sendChat(m) : false; },
      [this](const TChatMessage& m) { writeHistory(m); });
  // The object stays put when all_ grows, because only the owning pointer moves. The connection
  // below ends with queue_, its sender, so the captured pointer does not outlive the conversation.
  Conversation* raw = c.get();
  connect(&raw->queue_, &ChatSendQueue::notSent, this, [this, raw](const TChatMessage& m) { emit notSent(raw, m); });
  all_.push_back(std::move(c));
  return raw;
}

void Conversations::send(Conversation& c, const std::vector<TChatMessage>& records) {
  Directory* dir = link_.directory;
  // The recipients are fixed at this moment: someone invited while pieces are still waiting does
  // not receive them.
  const auto plan = planSend(c.recipients_, ownId(), static_cast<int>(records.size()),
                             [dir](std::int32_t id) { return dir && dir->FindAccount(id); });
  c.queue_.enqueue(records, plan);
}

// `before` must be a separate copy of the old set. If it referred to the conversation's own set,
// it would grow with applyInvitation, and the other participants would find no conversation
// matching OldSet. Only the old members are notified here, not the ones added.
void Conversations::invite(Conversation& c, const std::vector<std::int32_t>& added, const TRecipientSet& before) {
  if (added.empty()) return;
  applyInvitation(c.recipients_, added);
  if (link_.sendToServer) {
    for (std::int32_t id : before) {
      if (id == ownId()) continue;
      TInviteInfo info;
      info.TargetID = id;
      info.Added = added;
      info.OldSet = before;
      link_.sendToServer(buildMessage(cmdInvite, info));
    }
  }
  emit participantsChanged(&c);
}

void Conversations::sendTyping(const TTypingInfo& t) {
  if (link_.sendTyping) link_.sendTyping(encode(t));
}

void Conversations::onChatReceived(const TChatMessage& m) {
  Conversation* c = find(conversationOfMessage(m, ownId()), true);
  if (!c) return;
  const bool logged = writeHistory(m);
  emit messageArrived(c, m, displayName(m.SenderID), logged);
}

void Conversations::onUndeliverable(const TChatMessage& m, const QString& notice) {
  const std::int32_t me = ownId();
  TRecipientSet room = roomMembers(m);
  // Falls back to the receiver, unlike conversationOfMessage, because this is a message of our
  // own: a pair built from its sender would hold us twice.
  if (room.size() < 2 || std::find(room.begin(), room.end(), me) == room.end()) room = {me, m.ReceiverID};
  Conversation* c = find(room, true);
  if (!c) return;
  writeHistory(m);
  const QString name = displayName(m.ReceiverID);
  // Without a known name the notice itself serves as the header, cut to 92 characters.
  emit undelivered(c, m, name.isEmpty() ? notice.left(92) : undeliveredHeaderName(name));
}

void Conversations::onInvite(std::span<const std::uint8_t> record) {
  if (record.size() < TInviteInfo::kSize) return;
  const TInviteInfo r = decode<TInviteInfo>(record);
  if (r.TargetID != ownId()) return;
  // Looked up by the set before the addition and never created, so an invitation for a
  // conversation not open here has no effect. Once the addition is applied the set no longer
  // equals OldSet, so a repeated notice does not match it again.
  Conversation* c = find(r.OldSet, false);
  if (!c) return;
  applyInvitation(c->recipients_, r.Added);
  emit participantsChanged(c);
}

void Conversations::onTyping(std::span<const std::uint8_t> record) {
  // Too short a record is dropped before decoding; a longer one is accepted.
  if (record.size() < TTypingInfo::kSize) return;
  const TTypingInfo t = decode<TTypingInfo>(record);
  const std::int32_t me = ownId();
  // Only a participant of that conversation can be typing in it.
  if (t.SenderID == me || std::find(t.Set.begin(), t.Set.end(), t.SenderID) == t.Set.end()) return;
  if (Conversation* c = find(t.Set, false)) emit typing(c, t.Typing);
}

void Conversations::drainInbox() {
  PeerSessions* p = link_.peers;
  const std::int32_t me = ownId();
  // Without the own ID, messages would be filed under a set containing 0 instead of the user.
  if (!p || me == 0) return;
  // One sender at a time. A message leaves the inbox once its conversation has it: written to
  // the history and shown. One whose history entry could not be written is shown all the same and
  // not taken again (it would show twice); the writer has told the user.
  std::vector<std::int32_t> senders;
  // Senders are collected first, each once and in order of arrival in the list, so the inbox is
  // not being iterated while messages are drained from it.
  for (const TChatMessage& m : p->inbox().messages())
    if (std::find(senders.begin(), senders.end(), m.SenderID) == senders.end()) senders.push_back(m.SenderID);
  for (std::int32_t sender : senders) {
    std::vector<TChatMessage> kept;
    for (const TChatMessage& m : p->inbox().drainFrom(sender)) {
      Conversation* c = find(conversationOfMessage(m, me), true);
      if (!c) {
        kept.push_back(m);  // no conversation to show it in
        continue;
      }
      const bool logged = writeHistory(m);
      const QString name = displayName(sender);
      emit messageArrived(c, m, name.isEmpty() ? QString::number(sender) : name, logged);
    }
    // Put back only after the sender's loop, so these messages wait for a later drain rather than
    // being taken again in this one.
    for (const TChatMessage& m : kept) p->inbox().add(m);
  }
}

void Conversations::endLogin(bool connectionOpen) {
  ChatSendQueue::SendFn toStore;
  // With the connection open, waiting records go to the server instead of the peers. This path
  // bypasses the peer transport, so sender and stamp have to be set here. Otherwise toStore stays
  // empty and flush() uses each queue's own transport. The own account must still be in the
  // directory at this point, as ownId() reads it.
  if (connectionOpen && link_.sendToServer)
    toStore = [this](TChatMessage& m) {
      m.SenderID = ownId();
      m.Stamp = kUndeliveredStamp;
      return link_.sendToServer(buildMessage(cmdChatMessage, m));
    };
  for (const auto& c : all_) c->queue_.flush(toStore);
  clear();
}

void Conversations::clear() {
  // Emitted while the conversations still exist, so that receivers can let go of their pointers
  // before the next line destroys them.
  emit ended();
  all_.clear();
}

}  // namespace mirelo::client

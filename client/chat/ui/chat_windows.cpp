#include "client/chat/ui/chat_windows.h"

#include <QDateTime>
#include <QDesktopServices>
#include <QDir>
#include <QFileDialog>
#include <QListWidget>
#include <algorithm>
#include <map>

#include "client/chat/rendering.h"
#include "client/chat/ui/chating_form.h"
#include "client/chat/ui/font_dialog.h"
#include "client/contacts/directory.h"
#include "client/core/client_session.h"
#include "client/peer/peer_sessions.h"
#include "protocol/codes.h"

namespace mirelo::client {

QPointer<TChatingForm> ChatWindows::current_;

ChatWindows::ChatWindows(ChatEnvironment env, QObject* parent) : QObject(parent), env_(std::move(env)) {
  if (!env_.chooseFile)
    env_.chooseFile = [](QWidget* parent, const QString& title) {
      return QFileDialog::getOpenFileName(parent, title, QString(), QStringLiteral("所有文件 (*)"));
    };
  if (!env_.chooseFont) env_.chooseFont = [](QWidget* parent, const ChatFont& f) { return TFontDialog::choose(parent, f); };
  if (PeerSessions* p = env_.peers) {
    if (!env_.sendChat) env_.sendChat = [p](TChatMessage& m) { return p->sendChat(m); };
    if (!env_.sendTyping) env_.sendTyping = [p](std::span<const std::uint8_t> r) { return p->sendTyping(r); };
    if (!env_.sendToServer) env_.sendToServer = [p](std::vector<std::uint8_t> packet) { return p->sendToServer(std::move(packet)); };
  }
  if (!env_.nowMs) env_.nowMs = [] { return QDateTime::currentMSecsSinceEpoch(); };
  if (!env_.openUrl) env_.openUrl = [](const QUrl& u) { QDesktopServices::openUrl(u); };
  setFlows({});
}

ChatWindows::~ChatWindows() {
  const auto open = windows_;
  windows_.clear();
  for (const auto& w : open)
    if (w) delete w.data();
}

void ChatWindows::setFlows(const ChatFlows& flows) {
  flows_ = flows;
  flows_.openWindowFor = [this](std::int32_t personId) -> ChatHost* {
    TChatingForm* w = FindOrCreateChatWindow(RecipientSet{ownId(), personId}, true);
    if (!w) return nullptr;
    w->showConversation(false);
    return w;
  };
}

void ChatWindows::attach() {
  if (PeerSessions* p = env_.peers) {
    connect(p, &PeerSessions::chatReceived, this, &ChatWindows::onChatReceived);
    connect(p, &PeerSessions::storedMessageArrived, this, [this](const TChatMessage&) { drainInbox(); });
    connect(p, &PeerSessions::undeliverable, this, &ChatWindows::onUndeliverable);
    connect(p, &PeerSessions::typingReceived, this, [this](const QByteArray& r) {
      onTyping({reinterpret_cast<const std::uint8_t*>(r.constData()), static_cast<std::size_t>(r.size())});
    });
  }
  if (ClientSession* s = env_.session) {
    if (!s->dispatcher().entry(cmdInvite).handler) s->dispatcher().on(cmdInvite, [this](auto p) { onInvite(p); });
    // Messages kept in the inbox file by an earlier run go to their windows once the directory is in.
    connect(s, &ClientSession::loginCompleted, this, &ChatWindows::drainInbox, Qt::QueuedConnection);
  }
  if (Directory* d = env_.directory) {
    connect(d, &Directory::accountChanged, this, [this](std::int32_t) { RefreshAll(true); });
  }
}

std::int32_t ChatWindows::ownId() const {
  const TEmployeeInfo* me = env_.directory ? env_.directory->MyAccount() : nullptr;
  return me ? me->UserID : 0;
}

QString ChatWindows::ownName() const {
  const TEmployeeInfo* me = env_.directory ? env_.directory->MyAccount() : nullptr;
  return me ? QString::fromStdString(me->UserName) : QString();
}

QString ChatWindows::displayName(std::int32_t id) const {
  const TEmployeeInfo* e = env_.directory ? env_.directory->FindAccount(id) : nullptr;
  return e ? QString::fromStdString(e->UserName) : QString();
}

ChatHistoryContext ChatWindows::historyContext() {
  ChatHistoryContext ctx;
  ctx.historyDir = env_.folders.HistoryDir;
  if (!ctx.historyDir.isEmpty()) QDir().mkpath(ctx.historyDir);
  ctx.ownId = ownId();
  ctx.ownName = ownName();
  ctx.nameOf = [this](std::int32_t id) { return displayName(id); };
  return ctx;
}

TChatingForm* ChatWindows::current() { return current_.data(); }

void ChatWindows::setCurrent(TChatingForm* w, bool active) {
  if (active)
    current_ = w;
  else if (current_ == w)
    current_ = nullptr;
}

ConversationWindow* ChatWindows::FindOrCreateChatWindow(const std::vector<std::int32_t>& participants) {
  TChatingForm* w = FindOrCreateChatWindow(RecipientSet(participants), true);
  return w ? &w->conversation() : nullptr;
}

TChatingForm* ChatWindows::FindOrCreateChatWindow(const RecipientSet& set, bool create) {
  // Every known participant gets his chat session now, so the first message finds it ready.
  const std::int32_t me = ownId();
  if (env_.peers && env_.directory)
    for (std::int32_t id : set)
      if (id != me && env_.directory->FindAccount(id)) env_.peers->chatSession(id, true);
  if (set.empty() || static_cast<int>(set.size()) > kMaxParticipants) return nullptr;
  for (const auto& w : windows_)
    if (w && sameConversation(w->FRecipients, set)) return w;
  if (!create) return nullptr;
  auto* w = new TChatingForm(*this, set);
  windows_.emplace_back(w);
  return w;
}

void ChatWindows::windowClosed(TChatingForm* w) {
  std::erase_if(windows_, [w](const QPointer<TChatingForm>& p) { return !p || p == w; });
  if (current_ == w) current_ = nullptr;
}

void ChatWindows::ApplyColorScheme(std::uint32_t colour) {
  for (const auto& w : windows_)
    if (w) w->ApplyThemeColour(colour);
}

void ChatWindows::RefreshAll(bool rebuild) {
  for (const auto& w : windows_)
    if (w) w->RefreshRecipients(rebuild);
}

void ChatWindows::AddParticipants(const RecipientSet& oldSet, const RecipientSet& added) {
  TChatingForm* w = FindOrCreateChatWindow(oldSet, false);
  if (!w) return;
  applyInvitation(w->FRecipients, added);
  w->RefreshRecipients(true);
}

void ChatWindows::onInvite(std::span<const std::uint8_t> record) {
  const TInviteInfo r = decodeInvite(record);
  if (r.TargetID != ownId()) return;
  AddParticipants(r.OldSet, r.Added);
}

void ChatWindows::onTyping(std::span<const std::uint8_t> record) {
  if (record.size() < TTypingInfo::kSize) return;
  const TTypingInfo t = decodeTyping(record);
  const std::int32_t me = ownId();
  // Only a participant of that conversation can be typing in it.
  if (t.SenderID == me || std::find(t.Set.begin(), t.Set.end(), t.SenderID) == t.Set.end()) return;
  if (TChatingForm* w = FindOrCreateChatWindow(t.Set, false)) w->ShowTyping(t.Typing);
}

void ChatWindows::announce(TChatingForm& w) {
  if (w.isVisible()) return;
  if (env_.queueForTray)
    env_.queueForTray(&w.conversation());
  else
    w.show();
}

void ChatWindows::onChatReceived(const TChatMessage& m) {
  TChatingForm* w = FindOrCreateChatWindow(conversationOfMessage(m, ownId()), true);
  if (!w) return;
  w->ShowChatMessage(displayName(m.SenderID), true, m);
  announce(*w);
}

void ChatWindows::onUndeliverable(const TChatMessage& m, const QString& notice) {
  const std::int32_t me = ownId();
  RecipientSet room = roomMembers(m);
  if (room.size() < 2 || std::find(room.begin(), room.end(), me) == room.end()) room = {me, m.ReceiverID};
  TChatingForm* w = FindOrCreateChatWindow(room, true);
  if (!w) return;
  const QString name = displayName(m.ReceiverID);
  w->ShowChatMessage(name.isEmpty() ? notice.left(92) : undeliveredHeaderName(name), true, m);
  announce(*w);
}

void ChatWindows::drainInbox() {
  PeerSessions* p = env_.peers;
  const std::int32_t me = ownId();
  if (!p || me == 0) return;
  // One sender at a time: his messages leave the inbox only once his window exists. A message
  // whose history entry could not be written stays shown and is not taken again (it would show
  // twice); the writer has told the user.
  std::vector<std::int32_t> senders;
  for (const TChatMessage& m : p->inbox().messages())
    if (std::find(senders.begin(), senders.end(), m.SenderID) == senders.end()) senders.push_back(m.SenderID);
  for (std::int32_t sender : senders) {
    std::vector<TChatingForm*> targets;
    bool allWindows = true;
    for (const TChatMessage& m : p->inbox().messages()) {
      if (m.SenderID != sender) continue;
      TChatingForm* w = FindOrCreateChatWindow(conversationOfMessage(m, me), true);
      if (!w) allWindows = false;
    }
    if (!allWindows) continue;
    for (const TChatMessage& m : p->inbox().drainFrom(sender)) {
      TChatingForm* w = FindOrCreateChatWindow(conversationOfMessage(m, me), true);
      const QString name = displayName(sender);
      if (!w) {
        p->inbox().add(m);  // no window to show it in yet
        continue;
      }
      w->ShowChatMessage(name.isEmpty() ? QString::number(sender) : name, true, m);
      announce(*w);
    }
  }
}

}  // namespace mirelo::client

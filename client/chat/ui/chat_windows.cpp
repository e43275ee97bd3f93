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
  if (!env_.nowMs) env_.nowMs = [] { return QDateTime::currentMSecsSinceEpoch(); };
  if (!env_.openUrl) env_.openUrl = [](const QUrl& u) { QDesktopServices::openUrl(u); };
  conversations_ = env_.conversations;
  if (!conversations_) {
    ConversationsLink link;
    link.directory = env_.directory;
    link.peers = env_.peers;
    link.session = env_.session;
    link.historyDir = env_.folders.HistoryDir;
    link.sendChat = env_.sendChat;
    link.sendTyping = env_.sendTyping;
    link.sendToServer = env_.sendToServer;
    ownConversations_ = std::make_unique<Conversations>(std::move(link));
    conversations_ = ownConversations_.get();
  }
  followConversations();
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
    TChatingForm* w = FindOrCreateChatWindow(TRecipientSet{ownId(), personId}, true);
    if (!w) return nullptr;
    w->showConversation(false);
    return w;
  };
}

void ChatWindows::attach() {
  if (ownConversations_) ownConversations_->attach();
  if (Directory* d = env_.directory) {
    connect(d, &Directory::accountChanged, this, [this](std::int32_t) { RefreshAll(true); });
  }
}

// The windows show what the conversations report; connected from the start, so that records fed
// straight to the conversations (tests, the inbox) find their windows too.
void ChatWindows::followConversations() {
  Conversations* c = conversations_;
  connect(c, &Conversations::messageArrived, this,
          [this](Conversation* conv, const TChatMessage& m, const QString& name, bool) {
            if (TChatingForm* w = windowOf(conv, true)) {
              w->ShowChatMessage(name, false, m);
              announce(*w);
            }
          });
  connect(c, &Conversations::undelivered, this, [this](Conversation* conv, const TChatMessage& m, const QString& header) {
    if (TChatingForm* w = windowOf(conv, true)) {
      w->ShowChatMessage(header, false, m);
      announce(*w);
    }
  });
  connect(c, &Conversations::notSent, this, [this](Conversation* conv, const TChatMessage& m) {
    // Also when its window was closed while the pieces were on their way: the user learns it.
    if (TChatingForm* w = windowOf(conv, true)) {
      w->ShowNotSent(m);
      announce(*w);
    }
  });
  connect(c, &Conversations::participantsChanged, this, [this](Conversation* conv) {
    if (TChatingForm* w = windowOf(conv, false)) {
      w->FRecipients = conv->recipients();
      w->RefreshRecipients(true);
    }
  });
  connect(c, &Conversations::typing, this, [this](Conversation* conv, bool typing) {
    if (TChatingForm* w = windowOf(conv, false)) w->ShowTyping(typing);
  });
  connect(c, &Conversations::ended, this, &ChatWindows::closeAll);
}

std::int32_t ChatWindows::ownId() const { return conversations_->ownId(); }

QString ChatWindows::ownName() const { return conversations_->ownName(); }

QString ChatWindows::displayName(std::int32_t id) const { return conversations_->displayName(id); }

TChatingForm* ChatWindows::current() { return current_.data(); }

void ChatWindows::setCurrent(TChatingForm* w, bool active) {
  if (active)
    current_ = w;
  else if (current_ == w)
    current_ = nullptr;
}

ConversationWindow* ChatWindows::FindOrCreateChatWindow(const std::vector<std::int32_t>& participants) {
  TChatingForm* w = FindOrCreateChatWindow(TRecipientSet(participants), true);
  return w ? &w->conversation() : nullptr;
}

TChatingForm* ChatWindows::FindOrCreateChatWindow(const TRecipientSet& set, bool create) {
  return windowOf(conversations_->find(set, create), create);
}

TChatingForm* ChatWindows::windowOf(Conversation* c, bool create) {
  if (!c) return nullptr;
  for (const auto& w : windows_)
    if (w && w->chat() == c) return w;
  if (!create) return nullptr;
  auto* w = new TChatingForm(*this, *c);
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

void ChatWindows::announce(TChatingForm& w) {
  if (w.isVisible()) return;
  if (env_.queueForTray)
    env_.queueForTray(&w.conversation());
  else
    w.show();
}

void ChatWindows::closeAll() {
  const auto open = windows_;
  windows_.clear();
  current_ = nullptr;
  for (const auto& w : open) {
    if (!w) continue;
    w->releaseFlows();
    delete w.data();
  }
}

}  // namespace mirelo::client

// ChatWindows: the open conversation windows in creation order, and FindOrCreateChatWindow, the
// only way to get one. It is the main window's ConversationProvider and shows what the chat's
// logic owner (Conversations) reports: received and stored messages in the window of their
// conversation (made when missing), typing notices and invitations in the window they name (never
// making one), undeliverable messages and pieces not sent with their notice lines; at the end of a
// login every window closes. What the windows need of the rest of the client (directory, peer
// sessions, settings, sounds, the tray, dialogs) comes in one ChatEnvironment, so tests can stand
// in for the parts they do not exercise; without a Conversations of the client's, the windows
// make one of their own over the environment's transport.
//
// Main thread only.
#pragma once

#include <QImage>
#include <QMessageBox>
#include <QObject>
#include <QPointer>
#include <QUrl>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "client/core/conversation_window.h"
#include "client/chat/composition.h"
#include "client/chat/conversation.h"
#include "client/chat/conversations.h"
#include "client/chat/history.h"
#include "client/core/chat_flows.h"
#include "client/core/client_settings.h"
#include "protocol/records.h"

class QWidget;

namespace mirelo::client {

class ClientSession;
class Directory;
class PeerSessions;
class SettingsStore;
class TChatingForm;

struct ChatEnvironment {
  // The client's chat owner; nullptr: the windows make one of their own from the fields below.
  Conversations* conversations = nullptr;
  Directory* directory = nullptr;
  PeerSessions* peers = nullptr;        // sending, typing, sessions, the inbox
  ClientSession* session = nullptr;     // cmdInvite on its dispatcher
  SettingsStore* store = nullptr;       // ChatingFormStore and Font under the login name
  std::function<QString()> loginName;
  Folders folders;                      // AppDir, HistoryDir, PicDir
  QWidget* owner = nullptr;             // the main window (placement only; windows are top-level)

  std::function<std::uint32_t()> themeColour;
  std::function<void(std::uint32_t)> applyColorScheme;   // the main window and every conversation
  std::function<void(const QString&)> storeCustomColour;
  std::function<bool()> dontPlaySound;
  std::function<void()> playMessageSound;
  // A hidden window received something: the tray's waiting list (shown at once when unset).
  std::function<void(ConversationWindow*)> queueForTray;
  std::function<void()> refreshCameraDetection;

  // Dialogs; each has a default that shows the real one.
  std::function<void(QWidget*, const QString& text, QMessageBox::Icon)> message;
  std::function<bool(QWidget*, const QString& text)> confirm;  // OK / Cancel, question icon
  // The invite picker: the ticked accounts in tree order; nothing when cancelled.
  std::function<std::optional<std::vector<std::int32_t>>(QWidget*)> pickUsers;
  std::function<QString(QWidget*, const QString& title)> chooseFile;
  std::function<std::optional<ChatFont>(QWidget*, const ChatFont&)> chooseFont;
  std::function<void(const QUrl&)> openUrl;  // outside the program
  std::function<qint64()> nowMs;             // the tick count of the typing notice

  // The transport of the windows' own Conversations; by default (in Conversations) the peer
  // sessions' sendChat, sendTyping and sendToServer.
  std::function<bool(TChatMessage&)> sendChat;
  std::function<bool(std::span<const std::uint8_t>)> sendTyping;
  std::function<bool(std::vector<std::uint8_t>)> sendToServer;
};

class ChatWindows : public QObject, public ConversationProvider {
  Q_OBJECT
 public:
  explicit ChatWindows(ChatEnvironment env, QObject* parent = nullptr);
  ~ChatWindows() override;

  // Refreshes the windows on directory changes; the windows' own Conversations (when they have
  // one) is attached to the peer sessions and the dispatcher here too.
  void attach();
  Conversations& conversations() { return *conversations_; }

  // The flows installed at start-up (or later); openWindowFor is filled in here.
  void setFlows(const ChatFlows& flows);
  const ChatFlows& flows() const { return flows_; }

  // ConversationProvider.
  ConversationWindow* FindOrCreateChatWindow(const std::vector<std::int32_t>& participants) override;
  TChatingForm* FindOrCreateChatWindow(const TRecipientSet& set, bool create);
  const std::vector<QPointer<TChatingForm>>& windows() const { return windows_; }
  // The active conversation window (nullptr when none is active).
  static TChatingForm* current();

  void ApplyColorScheme(std::uint32_t colour);
  void RefreshAll(bool rebuild);

  // What arrives, handed to the conversations (tests feed records here).
  void onInvite(std::span<const std::uint8_t> record) { conversations_->onInvite(record); }
  void onTyping(std::span<const std::uint8_t> record) { conversations_->onTyping(record); }
  void onChatReceived(const TChatMessage& m) { conversations_->onChatReceived(m); }
  void onUndeliverable(const TChatMessage& m, const QString& notice) { conversations_->onUndeliverable(m, notice); }
  void drainInbox() { conversations_->drainInbox(); }
  // The window of a conversation; made when missing and `create`.
  TChatingForm* windowOf(Conversation* c, bool create);

  // For the windows.
  ChatEnvironment& env() { return env_; }
  std::int32_t ownId() const;
  QString ownName() const;
  QString displayName(std::int32_t id) const;
  // Where the conversation files go (HistoryDir is made when missing).
  ChatHistoryContext historyContext() { return conversations_->historyContext(); }
  // The window received something: sound by the window's rule, the tray when it is hidden.
  void announce(TChatingForm& w);
  void windowClosed(TChatingForm* w);
  void setCurrent(TChatingForm* w, bool active);
  // The login ended: every window goes, without asking (its tasks were ended by then).
  void closeAll();

 private:
  void followConversations();
  ChatEnvironment env_;
  std::unique_ptr<Conversations> ownConversations_;  // only without the client's
  Conversations* conversations_ = nullptr;
  ChatFlows flows_;
  std::vector<QPointer<TChatingForm>> windows_;
  static QPointer<TChatingForm> current_;
};

}  // namespace mirelo::client

// Conversations: the owner of the chat state of one login, below the windows. It keeps every
// conversation (its participant set and its send queue), routes what arrives (messages, the
// messages the server kept, undeliverable notices, invitations, typing notices) to its
// conversation, and writes the history of both directions. A window only shows a conversation and
// forwards what the user does: closing it loses nothing, since the queue and the history stay here.
//
// What each event of a working day does to the chat state:
//
//   event                         conversations          send queues                     history / inbox
//   ----------------------------  ---------------------  ------------------------------  -----------------------------
//   window closed                 kept                   go on; a piece not sent is      written as pieces go out
//                                                        reported (the window reopens)
//   message / stored message in   found or created       -                               written, then shown; a stored
//                                                                                        message leaves the inbox only
//                                                                                        once written
//   logout or lost connection    all ended (windows     every remaining piece goes      written; the peer side gives
//   (endLogin, before the login  close)                 out at once: to the server's    what is unacknowledged to the
//   is torn down)                                       store, or (connection lost) to  server's store, or keeps it for
//                                                       the peer side                   the same account's next login
//   next login                    none from before       none                            the inbox file of that account
//
// Threading: main thread only.
#pragma once

#include <QObject>
#include <QString>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "client/chat/composition.h"
#include "client/chat/conversation.h"
#include "client/chat/history.h"
#include "protocol/records.h"

namespace mirelo::client {

class ClientSession;
class Directory;
class PeerSessions;

// One conversation: its participants (the user included) and the queue of pieces on their way.
class Conversation : public QObject {
  Q_OBJECT
 public:
  Conversation(const TRecipientSet& set, ChatSendQueue::SendFn send, ChatSendQueue::LogFn log);
  const TRecipientSet& recipients() const { return recipients_; }
  ChatSendQueue& queue() { return queue_; }
  bool sending() const { return !queue_.idle(); }

 private:
  friend class Conversations;
  TRecipientSet recipients_;
  ChatSendQueue queue_;
};

// What the conversations use of the rest of the client. The transport functions default to the
// peer sessions' (tests stand in for them).
struct ConversationsLink {
  Directory* directory = nullptr;
  PeerSessions* peers = nullptr;     // receiving, the inbox, and the default transport
  ClientSession* session = nullptr;  // cmdInvite on its dispatcher, loginCompleted
  QString historyDir;                // HistoryDir (made when missing)
  std::function<bool(TChatMessage&)> sendChat;
  std::function<bool(std::span<const std::uint8_t>)> sendTyping;
  std::function<bool(std::vector<std::uint8_t>)> sendToServer;
};

class Conversations : public QObject {
  Q_OBJECT
 public:
  explicit Conversations(ConversationsLink link, QObject* parent = nullptr);
  ~Conversations() override;

  // Connects the peer sessions' signals and claims cmdInvite (unless something claimed it).
  void attach();
  ConversationsLink& link() { return link_; }

  // The conversation of that set (order does not matter); nullptr when there is none and `create`
  // is false, or the set is empty or holds more than 16.
  Conversation* find(const TRecipientSet& set, bool create);
  const std::vector<std::unique_ptr<Conversation>>& all() const { return all_; }

  std::int32_t ownId() const;
  QString ownName() const;
  QString displayName(std::int32_t id) const;
  ChatHistoryContext historyContext();
  // Appends a record to its partner's history file; false when it fails (the writer reports it).
  bool recordInHistory(const TChatMessage& m) { return writeHistory(m); }

  // ---- what the user does ----
  // The pieces of one typed message, each to every participant by the plan; each is written to
  // the history as it goes out.
  void send(Conversation& c, const std::vector<TChatMessage>& records);
  // New participants invited from this conversation: the set grows and everyone already in it
  // is told through the server.
  void invite(Conversation& c, const std::vector<std::int32_t>& added, const TRecipientSet& before);
  void sendTyping(const TTypingInfo& t);

  // ---- what arrives ----
  void onChatReceived(const TChatMessage& m);
  void onUndeliverable(const TChatMessage& m, const QString& notice);
  void onInvite(std::span<const std::uint8_t> record);
  void onTyping(std::span<const std::uint8_t> record);
  // The messages the server kept while we were away: each written, then shown; what could not be
  // written stays in the inbox for the next try.
  void drainInbox();

  // ---- the end of a login ----
  // The login ends (logout or a lost connection), while its account is still known: every piece
  // still queued goes out at once and is written to the history, then every conversation ends
  // and the windows close. With the connection open, such a piece goes to the server's store
  // (its first and only copy: it arrives at the next login of its receiver); without it, to the
  // peer side, which keeps what it cannot send for this account's next login.
  void endLogin(bool connectionOpen);

 signals:
  // A message for the conversation's window (received, or kept by the server), already in the
  // history when `logged`.
  void messageArrived(Conversation* c, const TChatMessage& m, const QString& senderName, bool logged);
  // A sent message nobody acknowledged: its notice line.
  void undelivered(Conversation* c, const TChatMessage& m, const QString& headerName);
  // A piece the transport did not take (not logged in, contact gone): neither sent nor written.
  void notSent(Conversation* c, const TChatMessage& m);
  void participantsChanged(Conversation* c);
  void typing(Conversation* c, bool typing);
  // Every conversation of the login ended: windows close.
  void ended();

 private:
  bool writeHistory(const TChatMessage& m);
  void clear();

  ConversationsLink link_;
  std::vector<std::unique_ptr<Conversation>> all_;
};

}  // namespace mirelo::client

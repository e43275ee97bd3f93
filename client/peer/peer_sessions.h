// PeerSessions: the peer side of the client, created with the session and the directory. It
// keeps every live peer session (the chat session of each contact and those of transfers and media),
// the chat messages that wait for their acknowledgement (PendingMessages, resent by MsgTimer and
// given to the server after 6·I), the pairs (sender, stamp) of messages already received
// (ReceivedMessages, bounded), and the messages the server kept while we were away (PendingInbox).
//
// What the events of a working day do to that state (the controller calls the operations named):
//
// | event                         | chat sessions                 | pending messages                          | received pairs, inbox |
// |-------------------------------|-------------------------------|-------------------------------------------|-----------------------|
// | login                         | created on first need         | this account's outbox file (if any) is    | inbox file set by the |
// |                               |                               | read back and sent again                  | controller            |
// | logout, connection still open | freed                         | handOverPending() first: to the server's  | forgotten (the inbox  |
// | (controller, before closing)  |                               | store as after 6·I; none left to park     | stays in its file)    |
// | logout after a lost connection| freed                         | parked in this account's outbox file      | forgotten             |
// | contact goes "断开"           | forgetPeer(): his session is  | kept; MsgTimer resends through the server | kept                  |
// |                               | freed, the next exchange is   | (stored for him when he is away)          |                       |
// |                               | a fresh one                   |                                           |                       |
// | contact comes back (forgotten | a new session announces us;   | -                                         | -                     |
// | earlier)                      | his client starts an exchange |                                           |                       |
//
// Server messages it owns on the dispatcher: cmdChatMessage, cmdMessageStored, cmdTyping,
// cmdPeerAddress, cmdMediaRelay. A packet is handled the same way whichever path it came by.
//
// Threading: main thread. sendToServer may be called from any thread.
#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QTimer>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <utility>
#include <vector>

#include "client/peer/my_socket.h"
#include "protocol/records.h"

namespace mirelo::client {

class ClientSession;
class Directory;

// (sender, stamp) of the chat messages already shown. Bounded: past the capacity the oldest pairs
// are forgotten, so a long session does not grow without end (resends stop after 30 s, so a pair
// only needs to be remembered that long).
class ReceivedMessages {
 public:
  explicit ReceivedMessages(std::size_t capacity = 65536) : capacity_(capacity) {}
  // True when the pair was new (and is now remembered).
  bool add(std::int32_t sender, std::int32_t stamp);
  bool contains(std::int32_t sender, std::int32_t stamp) const { return set_.count({sender, stamp}) != 0; }
  std::size_t size() const { return order_.size(); }
  void setCapacity(std::size_t c);
  void clear() {
    order_.clear();
    set_.clear();
  }

 private:
  std::size_t capacity_;
  std::deque<std::pair<std::int32_t, std::int32_t>> order_;
  std::set<std::pair<std::int32_t, std::int32_t>> set_;
};

// The chat messages the server delivered at login (stamp 0): the server has deleted its copy, so
// these are the only one left. They are kept here (and in the inbox file when one is set) until
// the conversation windows drain them.
class PendingInbox {
 public:
  // Records of an earlier run that were never drained are read back from the file. A new file
  // (another login) replaces what the inbox held; setting the same file again changes nothing.
  void setFile(const QString& path);
  void add(const TChatMessage& m);
  const std::vector<TChatMessage>& messages() const { return messages_; }
  std::vector<TChatMessage> drain();
  // Only the messages of one sender; the others stay.
  std::vector<TChatMessage> drainFrom(std::int32_t senderId);
  // Logout: forgets the file and what it held in memory (the file keeps them for that account's
  // next setFile).
  void close() {
    path_.clear();
    messages_.clear();
  }

 private:
  void rewrite();
  QString path_;
  std::vector<TChatMessage> messages_;
};

class PeerSessions : public QObject {
  Q_OBJECT
 public:
  struct Timings {
    int msgIntervalMs = 5000;      // MsgTimer, I
    int keepAliveMs = 60000;       // KeepP2PSessionTimer
    int connectWaitSteps = 100;    // waiting for the own public address: steps × stepMs
    int connectStepMs = 30;
    int copyGapMs = 50;            // between copies of hole-punching packets
  };
  static constexpr const char* kUndeliveredNotice = "【以下消息没有成功发送给收件人“%1”（等待反馈超时）】";

  PeerSessions(ClientSession& session, Directory& directory, QObject* parent = nullptr);
  ~PeerSessions() override;

  void setTimings(const Timings& t);
  const Timings& timings() const { return timings_; }

  // Where the pending messages of a login go when the connection is lost before they were
  // acknowledged: <dir>/<UserID>.dat, read back (and sent) at that account's next login only.
  // Without a folder they are parked in memory, still per account.
  void setOutboxFolder(const QString& dir) { outboxDir_ = dir; }
  QString outboxFile(std::int32_t userId) const;

  // The contact went offline: frees his chat session (its socket and the confirmed address), so
  // that nothing is sent to his old port any more. When he comes back (his state is anything
  // but "断开" again) a new chat session is made at once: it announces us, his client answers
  // with a new exchange, and our next message finds the direct path ready.
  void forgetPeer(std::int32_t userId);
  // Called at logout while the connection is still open: every unacknowledged message goes to the
  // server's store, as after 6·I (stamp 987654321), and leaves the pending list. Returns those
  // handed over, with the stamps they were sent with first. A message that could not be written
  // stays pending (and is parked at logout).
  std::vector<TChatMessage> handOverPending();

  // The contact's chat session (Announce on), created on first need; nullptr for an unknown
  // contact or the own account when create is false or the contact is unknown.
  TMySocket* chatSession(std::int32_t peerId, bool create = true);
  // A session for a transfer or a media channel (Announce off), owned by the caller.
  std::unique_ptr<TMySocket> createSession(std::int32_t peerId);

  // Sends one chat message (the caller fills ReceiverID, text, font and room): SenderID and a
  // fresh Stamp are set here, the message goes by the contact's chat session and waits in
  // PendingMessages for its acknowledgement. False when not logged in or the contact is unknown.
  bool sendChat(TChatMessage& message);
  // A typing notice (cmdTyping record, 80 bytes) by the contact's chat session.
  bool sendTyping(std::span<const std::uint8_t> record);

  std::size_t pendingCount() const { return pending_.size(); }
  const std::vector<TChatMessage>& pendingMessages() const { return pending_; }
  ReceivedMessages& receivedMessages() { return received_; }
  PendingInbox& inbox() { return inbox_; }
  QTimer& msgTimer() { return msgTimer_; }
  QTimer& keepP2PSessionTimer() { return keepTimer_; }
  const std::vector<TMySocket*>& sessions() const { return sessions_; }

  // Values the sessions use.
  std::int32_t ownId() const;
  QString serverIP() const { return serverIP_; }
  // Set at login from the configured server (a name is looked up on the event loop).
  void setServerAddress(const QString& dottedIP) { serverIP_ = dottedIP; }
  quint16 serverPort() const;
  QString localIP() const { return localIP_; }
  TProxyInfo proxy() const;
  // Writes a whole packet to the TCP connection; from another thread it is queued to the main
  // thread. False when the connection is down.
  bool sendToServer(std::vector<std::uint8_t> packet);
  // The number of datagrams dropped because of their source or their length.
  std::uint64_t droppedDatagrams() const { return dropped_; }
  // Chat messages received (duplicates included) by the path they came.
  std::uint64_t chatViaPeer() const { return chatViaPeer_; }
  std::uint64_t chatViaServer() const { return chatViaServer_; }

  // Entry points of the handlers (also for packets that came by UDP).
  void onChatMessage(std::span<const std::uint8_t> record, bool viaServer);
  void onAck(std::span<const std::uint8_t> record);
  void onPeerAddress(std::span<const std::uint8_t> record);
  void onMediaRelay(std::span<const std::uint8_t> record);
  void onTyping(std::span<const std::uint8_t> record);

  // MsgTimer and KeepP2PSessionTimer ticks.
  void MsgTimerTimer();
  void KeepP2PSessionTimerTimer();

 signals:
  // A new chat message for the conversation windows (never a duplicate).
  void chatReceived(const TChatMessage& message);
  // A message the server kept for us arrived (also in inbox()).
  void storedMessageArrived(const TChatMessage& message);
  // The receiver (or the server's store) acknowledged a sent message.
  void delivered(const TChatMessage& message);
  // No acknowledgement after 6·I: the message went to the server for storing (stamp 987654321).
  // notice is the line for the conversation; the window goes to the tray queue.
  void undeliverable(const TChatMessage& message, const QString& notice);
  void typingReceived(const QByteArray& record);
  void mediaRelayRequested(const TMediaRelayRequest& request);
  // A session confirmed a direct path.
  void peerConnected(std::int32_t peerId);

 private:
  friend class TMySocket;
  void addSession(TMySocket* s);
  void removeSession(TMySocket* s);
  void onLogin();
  void onLogout();
  void onAccountChanged(std::int32_t userId);
  std::int32_t nextStamp();
  void noteDropped() { ++dropped_; }
  // The pending messages of the account that logs out, kept for its next login; and back.
  void parkPending();
  void restorePending();
  // Milliseconds a pending message has waited: since its stamp, or since it was sent again at a
  // later login.
  std::int64_t pendingAge(const TChatMessage& m, std::uint32_t now) const;
  void forgetAge(const TChatMessage& m) { resentAt_.erase({m.ReceiverID, m.Stamp}); }

  ClientSession& session_;
  Directory& directory_;
  Timings timings_;
  std::vector<TMySocket*> sessions_;
  std::map<std::int32_t, std::unique_ptr<TMySocket>> chat_;
  std::vector<TChatMessage> pending_;
  // (receiver, stamp) -> tick count when a parked message went out again.
  std::map<std::pair<std::int32_t, std::int32_t>, std::uint32_t> resentAt_;
  std::set<std::int32_t> returning_;  // forgotten contacts we were talking to, until they return
  std::int32_t loginId_ = 0;  // the account of the running login (the directory is gone at logout)
  QString outboxDir_;
  std::map<std::int32_t, std::vector<TChatMessage>> parked_;  // without an outbox folder
  ReceivedMessages received_;
  PendingInbox inbox_;
  QTimer msgTimer_, keepTimer_;
  QElapsedTimer clock_;
  std::int32_t lastStamp_ = 0;
  QString serverIP_, localIP_;
  std::uint64_t dropped_ = 0;
  std::uint64_t chatViaPeer_ = 0, chatViaServer_ = 0;
};

}  // namespace mirelo::client

// The call handshake that audio and video conversations share: the invitation through the
// server, the answer (accept or decline), the inviter's cancel, the stop of a running call, the
// partner going offline, the end of every call at logout, and the invitation's fragment in the
// conversation window with its links. What differs between the two kinds (command codes, texts,
// link prefixes, the address fields of the records, what a running call sets up and releases)
// comes from a CallKind table and the few hooks AudioFlow and VideoFlow fill in; those two keep
// only their channels and their data (sound packets, video chunks).
//
// A call's states: invited / inviting (fragment shown) -> active (start) -> ended (end, either
// side, the partner offline, logout); from invited / inviting also declined or cancelled. Every
// end state frees the call and clears the window's flag; only an active call holds devices.
//
// Threading: main thread.
#pragma once

#include <QObject>
#include <QString>
#include <QTimer>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "client/core/chat_flows.h"
#include "protocol/records.h"

namespace mirelo::client {

class MediaHub;
class TMySocket;

// What tells one kind of call from the other.
struct CallKind {
  QChar idLetter;            // SessionID: letter + peer ID + "_" + tick count
  QString linkPrefix;        // "AH": AHAccept_, AHdecline_, AHCancel_, AHStop_
  QString what;              // "音频" / "视频", as every text of the fragment names the call
  QString image;             // the fragment's picture ("Audio.gif")
  QString closedImage;       // the picture of an ended call ("AudioClose.gif")
  QString alreadyOpen;       // the window runs a call of this kind already
  std::uint8_t inviteCode, replyCode, cancelCode, stopCode;
  void (ChatHost::*setOpen)(bool);  // FAudioOpen / FVideoOpen
};

// One call (TAudioHandShake, TVideoHandShake).
struct TCallHandShake {
  virtual ~TCallHandShake() = default;
  bool invited = false;  // this side received the invitation
  std::int32_t peerId = 0;
  QString peerName;
  ChatHost* window = nullptr;
  QString imageId, actionId, sessionId;
  bool active = false;
  qint64 lastSound = 0, lastFrame = 0;  // tick counts of the last sound packet / video chunk
  QString actionText;                   // the action element's plain text
  bool announced = false;  // the fragment is shown (the inviting side waits for its address first)
  std::unique_ptr<QTimer> wait;
};

// An invitation or a reply as both kinds carry it: the channels' addresses in channel order.
struct CallRecord {
  std::int32_t TargetID = 0, SenderID = 0;
  bool Accepted = false;
  std::vector<TChannelAddress> addresses;
};

// The addresses of a session as the records carry them, and the peer's stored into a session.
TChannelAddress addressOf(const TMySocket& s);
void storePeerAddress(TMySocket& s, const TChannelAddress& a);

class CallFlow : public QObject, public MediaFlow {
  Q_OBJECT
 public:
  CallFlow(MediaHub& hub, const CallKind& kind);
  ~CallFlow() override;

  const CallKind& kind() const { return kind_; }

  // MediaFlow
  void invite(ChatHost& host, std::int32_t personId) override;  // InviteAudio / InviteVideo
  bool handleLink(ChatHost& host, const QString& target) override;
  int runningTasks(const ChatHost& host) const override;
  void stopAll(ChatHost& host) override;
  void hostClosed(ChatHost& host) override;

  // The accepting side's acceptance, or the acceptance arriving at the inviter.
  void start(TCallHandShake& c);
  void decline(TCallHandShake& c);
  void cancel(TCallHandShake& c);
  // `by`: the user who ended it (the own user tells the peer; the peer's end is shown).
  void end(TCallHandShake& c, std::int32_t by);
  // By state: active -> end by the own user, invited -> decline, otherwise cancel.
  void stop(TCallHandShake& c);
  // The partner went offline: his running call ends as if he had ended it, a pending one is
  // withdrawn.
  void peerOffline(std::int32_t peerId);
  // Logout or a lost connection: every call ends. With `tell` (the connection still open) the
  // partner gets what stop() sends; without, the calls end here only.
  void endAll(bool tell);

  const std::vector<std::unique_ptr<TCallHandShake>>& sessions() const { return calls_; }
  TCallHandShake* findCallBySession(const QString& id) const;
  TCallHandShake* findCallByPeer(std::int32_t peerId) const;
  TCallHandShake* findCallByWindow(const ChatHost& host) const;

 signals:
  // A call reached an end state ("ended", "declined", "cancelled"), or started running.
  void finished(std::int32_t peerId, const QString& how);
  void started(std::int32_t peerId);

 protected:
  // ---- what each kind fills in ----
  virtual std::unique_ptr<TCallHandShake> newCall() = 0;
  // Creates the call's peer sessions with the peer's addresses from an invitation (empty on the
  // inviting side); false when one cannot be made.
  virtual bool openChannels(TCallHandShake& c, std::span<const TChannelAddress> peer) = 0;
  virtual std::vector<TMySocket*> channels(TCallHandShake& c) const = 0;
  // A call of the other kind in the window that forbids this one (after showing why).
  virtual bool refusedByOtherKind(ChatHost& host) {
    (void)host;
    return false;
  }
  virtual void writeInvite(TCallHandShake& c, const TRecipientSet& recipients) = 0;
  // A refusal carries no addresses (the call's channels may be gone by then).
  virtual void writeReply(TCallHandShake& c, bool accepted) = 0;
  virtual CallRecord readInvite(std::span<const std::uint8_t> record) const = 0;
  virtual CallRecord readReply(std::span<const std::uint8_t> record) const = 0;
  // The call runs: devices, panels, streams.
  virtual void run(TCallHandShake& c) = 0;
  // Ending a running call, before it leaves the list (threads that use its channels stop here)
  // and after (devices and panels go; the call is still readable).
  virtual void stopMedia(TCallHandShake& c) { (void)c; }
  virtual void releaseMedia(TCallHandShake& c) = 0;
  // The call leaves the list: what it owns goes after the current event (a socket may be the
  // one whose signal got us here).
  virtual void dispose(TCallHandShake& c) = 0;

  // Destructors of the kinds end what still runs (the hooks are gone by the base's).
  void stopEverything();
  MediaHub& hub_;

 private:
  enum class Ending { Own, Peer, Interrupted };
  TCallHandShake* create(ChatHost& host, std::int32_t peerId, bool invited, std::span<const TChannelAddress> peer);
  void announce(TCallHandShake& c);
  std::unique_ptr<TCallHandShake> detach(TCallHandShake& c);
  void endCall(TCallHandShake& c, Ending how);
  void cancelCall(TCallHandShake& c, bool tell);
  void notice(std::uint8_t code, std::int32_t peer);
  void onInvite(std::span<const std::uint8_t> r);
  void onReply(std::span<const std::uint8_t> r);
  void onCancel(std::span<const std::uint8_t> r);
  void onStop(std::span<const std::uint8_t> r);

  const CallKind& kind_;
  std::vector<std::unique_ptr<TCallHandShake>> calls_;
};

}  // namespace mirelo::client

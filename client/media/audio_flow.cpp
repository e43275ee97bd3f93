// Audio calls: one peer session per call that carries the sound both ways; the handshake is
// CallFlow's.
#include <QLoggingCategory>

#include "client/contacts/directory.h"
#include "client/core/client_session.h"
#include "client/media/media_flows.h"
#include "client/media/sound_io.h"
#include "client/peer/my_socket.h"
#include "client/peer/peer_sessions.h"
#include "protocol/framing.h"

Q_DECLARE_LOGGING_CATEGORY(lcMedia)

namespace mirelo::client {

namespace {

// Built on first use and kept until the program ends, so a reference to it stays valid for the
// flow's whole life.
const CallKind& audioCall() {
  static const CallKind kind{
      .idLetter = QLatin1Char('A'),
      .linkPrefix = QStringLiteral("AH"),
      .what = QStringLiteral("音频"),
      .image = QStringLiteral("Audio.gif"),
      .closedImage = QStringLiteral("AudioClose.gif"),
      .alreadyOpen = QStringLiteral("当前对话窗口已经打开了音频对话功能！"),
      .inviteCode = cmdAudioInvite,
      .replyCode = cmdAudioReply,
      .cancelCode = cmdAudioCancel,
      .stopCode = cmdAudioStop,
      .setOpen = &ChatHost::setAudioOpen,
  };
  return kind;
}

}  // namespace

TAudioHandShake::~TAudioHandShake() = default;

AudioFlow::AudioFlow(MediaHub& hub) : CallFlow(hub, audioCall()) {}

// Stopped here while the object is still an AudioFlow: once this body ends, virtual calls no
// longer reach this class's overrides.
AudioFlow::~AudioFlow() { stopEverything(); }

std::unique_ptr<TCallHandShake> AudioFlow::newCall() { return std::make_unique<TAudioHandShake>(); }

bool AudioFlow::hasLocalDevice() const { return hub_.hasAudioDevice(); }

bool AudioFlow::refusedByOtherKind(ChatHost& host) {
  if (!hub_.video().findByWindow(host)) return false;
  hub_.inform(QStringLiteral("提示"), QStringLiteral("当前对话窗口已经打开了音频视频对话功能！"));
  return true;
}

bool AudioFlow::openChannels(TCallHandShake& c, std::span<const TChannelAddress> peer) {
  // The cast holds because newCall() creates nothing but TAudioHandShake.
  auto& a = static_cast<TAudioHandShake&>(c);
  a.session = hub_.peers().createSession(a.peerId);
  if (!a.session) return false;
  // Audio uses one channel, so only the first address counts; an empty list leaves the session
  // without a stored peer address.
  if (!peer.empty()) storePeerAddress(*a.session, peer[0]);
  // `this` as the context object ends the connection with the flow. Packets with another code are
  // ignored here.
  connect(a.session.get(), &TMySocket::packetReceived, this, [this](std::uint8_t code, const QByteArray& rec) {
    if (code == cmdAudioData)
      hub_.playSound({reinterpret_cast<const std::uint8_t*>(rec.constData()), static_cast<std::size_t>(rec.size())});
  });
  return true;
}

std::vector<TMySocket*> AudioFlow::channels(TCallHandShake& c) const {
  auto& a = static_cast<TAudioHandShake&>(c);
  if (!a.session) return {};
  return {a.session.get()};
}

// Needs the session from a successful openChannels(), because its address goes into the record.
void AudioFlow::writeInvite(TCallHandShake& c, const TRecipientSet& recipients) {
  auto& a = static_cast<TAudioHandShake&>(c);
  TAudioInvite r;
  r.TargetID = a.peerId;
  r.SenderID = hub_.ownId();
  r.Recipients = recipients;
  r.Address = addressOf(*a.session);
  hub_.send(cmdAudioInvite, r);
}

void AudioFlow::writeReply(TCallHandShake& c, bool accepted) {
  auto& a = static_cast<TAudioHandShake&>(c);
  TAudioReply r;
  r.TargetID = a.peerId;
  r.SenderID = hub_.ownId();
  r.Accepted = accepted;
  // A refusal carries no address, so it can be sent for a call that never got a session; an
  // acceptance needs one.
  if (accepted) r.Address = addressOf(*a.session);
  hub_.send(cmdAudioReply, r);
}

CallRecord AudioFlow::readInvite(std::span<const std::uint8_t> rec) const {
  const auto r = decode<TAudioInvite>(rec);
  // An invitation holds no answer yet, so the field readReply() fills from Accepted is false.
  return {r.TargetID, r.SenderID, false, {r.Address}};
}

CallRecord AudioFlow::readReply(std::span<const std::uint8_t> rec) const {
  const auto r = decode<TAudioReply>(rec);
  return {r.TargetID, r.SenderID, r.Accepted, {r.Address}};
}

void AudioFlow::run(TCallHandShake& c) {
  auto& a = static_cast<TAudioHandShake&>(c);
  hub_.startSound(*a.window, a.session.get(), a.peerId);
}

// Ending a call with peer 5 while the sound runs with peer 7 leaves peer 7's stream alone.
void AudioFlow::releaseMedia(TCallHandShake& c) {
  // Only the running stream holds the devices.
  if (c.active && c.window && hub_.currentAudioPeer() == c.peerId) hub_.endSound(*c.window);
}

void AudioFlow::dispose(TCallHandShake& c) {
  auto& a = static_cast<TAudioHandShake&>(c);
  // The socket may be the one whose signal got us here: free it after this event.
  if (a.session) a.session.release()->deleteLater();
}

// Answers the request that checkWatchdog() sends on the other side: the peer hears nothing, so the
// active call with that sender is switched to the server path.
void AudioFlow::onMediaRelay(const TMediaRelayRequest& r) {
  if (!r.AudioSession) return;
  for (auto& c : sessions()) {
    auto& a = static_cast<TAudioHandShake&>(*c);
    if (a.peerId != r.SenderID || !a.active) continue;
    const AudioControls* ctl = a.window ? hub_.findControls(a.window) : nullptr;
    // With the microphone off, silence is expected and says nothing about the path. A window
    // without controls counts as having it on.
    if (ctl && !ctl->micOn()) continue;
    a.session->forceServerPath();
  }
}

// With a limit of 3000 ms, a call last heard 3000 ms ago passes and one at 3001 ms sends a
// request. lastSound is not changed here, so the request is repeated at each check while the
// silence lasts.
void AudioFlow::checkWatchdog() {
  for (auto& a : sessions()) {
    if (!a->active || hub_.now() - a->lastSound <= hub_.silenceMs()) continue;
    TMediaRelayRequest r;
    r.TargetID = a->peerId;
    r.SenderID = hub_.ownId();
    // onMediaRelay() drops requests without this mark.
    r.AudioSession = true;
    hub_.send(cmdMediaRelay, r);
  }
}

}  // namespace mirelo::client

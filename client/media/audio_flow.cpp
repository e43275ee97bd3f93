#include <QLoggingCategory>
#include <QTextDocumentFragment>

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

// The addresses of a session as the records carry them.
TChannelAddress addressOf(const TMySocket& s) {
  TChannelAddress a;
  a.LocalIP = s.LocalIP.toStdString();
  a.LocalPort = s.LocalPort;
  a.PublicIP = s.PublicIP.toStdString();
  a.PublicPort = s.PublicPort;
  return a;
}

void storePeerAddress(TMySocket& s, const TChannelAddress& a) {
  s.PeerLocalIP = QString::fromStdString(a.LocalIP);
  s.PeerLocalPort = a.LocalPort;
  s.PeerPublicIP = QString::fromStdString(a.PublicIP);
  s.PeerPublicPort = a.PublicPort;
}

TRecipientSet recipientsOf(const ChatHost& host) {
  TRecipientSet set;
  const auto ids = host.recipients();
  set.Count = static_cast<std::int32_t>(std::min<std::size_t>(ids.size(), 16));
  for (std::size_t i = 0; i < ids.size() && i < 16; ++i) set.IDs[i] = ids[i];
  return set;
}

const QString kFragmentHead = QStringLiteral(
    "<table width=\"100%\" style=\"font-size:9pt;border:1px solid #808080;background-color:#FFFFCE;padding:2px;"
    "Scolor:#545454;margin-top:2px;margin-bottom:5px;filter: alpha(opacity=80);\"><tr><td>");

}  // namespace

// Shared by both flows: the first part of the invitation fragment and the action element's text.
QString mediaFragment(const QString& imageId, const QString& imageSrc, const QString& actionId, const QString& body) {
  return kFragmentHead + QStringLiteral("<img id=\"") + imageId + QStringLiteral("\" src=\"") + imageSrc +
         QStringLiteral("\" align=\"texttop\"> ") + QStringLiteral("<span id=\"") + actionId +
         QStringLiteral("\" style=\"color:#545454\">") + body + QStringLiteral("</span></td></tr></table>");
}
QString plainText(const QString& html) { return QTextDocumentFragment::fromHtml(html).toPlainText(); }

// Waits (at most steps × step ms, on a timer) until every session knows its own public
// address, then runs `then`.
void whenAddressesKnown(std::unique_ptr<QTimer>& timer, std::vector<TMySocket*> sockets, int steps, int stepMs,
                        std::function<void()> then) {
  auto known = [sockets] {
    for (auto* s : sockets)
      if (s->PublicIP.isEmpty()) return false;
    return true;
  };
  if (known()) {
    then();
    return;
  }
  timer = std::make_unique<QTimer>();
  timer->setInterval(stepMs);
  auto left = std::make_shared<int>(steps);
  QTimer* t = timer.get();
  QObject::connect(t, &QTimer::timeout, t, [t, left, known, then] {
    if (--*left > 0 && !known()) return;
    t->stop();
    then();
  });
  timer->start();
}

AudioFlow::AudioFlow(MediaHub& hub) : hub_(hub) {
  auto& d = hub_.session().dispatcher();
  d.on(cmdAudioInvite, [this](auto p) { onInvite(p); });
  d.on(cmdAudioReply, [this](auto p) { onReply(p); });
  d.on(cmdAudioCancel, [this](auto p) { onCancel(p); });
  d.on(cmdAudioStop, [this](auto p) { onStop(p); });
}

AudioFlow::~AudioFlow() {
  while (!sessions_.empty()) StopAudio(*sessions_.back());
}

bool AudioFlow::hasLocalDevice() const { return hub_.hasAudioDevice(); }

TAudioHandShake* AudioFlow::findBySession(const QString& id) {
  for (auto& a : sessions_)
    if (a->sessionId == id) return a.get();
  return nullptr;
}
TAudioHandShake* AudioFlow::findByPeer(std::int32_t peerId) {
  for (auto& a : sessions_)
    if (a->peerId == peerId) return a.get();
  return nullptr;
}
TAudioHandShake* AudioFlow::findByWindow(const ChatHost& host) {
  for (auto& a : sessions_)
    if (a->window == &host) return a.get();
  return nullptr;
}

TAudioHandShake* AudioFlow::create(ChatHost& host, std::int32_t peerId, bool invited, const TChannelAddress* peer) {
  if (findByWindow(host)) {
    hub_.inform(QStringLiteral("提示"), QStringLiteral("当前对话窗口已经打开了音频对话功能！"));
    return nullptr;
  }
  if (hub_.video().findByWindow(host)) {
    hub_.inform(QStringLiteral("提示"), QStringLiteral("当前对话窗口已经打开了音频视频对话功能！"));
    return nullptr;
  }
  auto a = std::make_unique<TAudioHandShake>();
  a->invited = invited;
  a->peerId = peerId;
  a->peerName = hub_.peerName(peerId);
  a->window = &host;
  a->sessionId = QStringLiteral("A%1_%2").arg(peerId).arg(hub_.now());
  // Tick counts repeat within a millisecond; the identifier must not.
  while (findBySession(a->sessionId)) a->sessionId += QLatin1Char('x');
  a->imageId = QStringLiteral("Image_") + a->sessionId;
  a->actionId = QStringLiteral("Action") + a->sessionId;
  a->session = hub_.peers().createSession(peerId);
  if (!a->session) return nullptr;
  if (peer) storePeerAddress(*a->session, *peer);
  TMySocket* s = a->session.get();
  connect(s, &TMySocket::packetReceived, this, [this](std::uint8_t code, const QByteArray& rec) {
    if (code == cmdAudioData)
      hub_.playSound({reinterpret_cast<const std::uint8_t*>(rec.constData()), static_cast<std::size_t>(rec.size())});
  });
  sessions_.push_back(std::move(a));
  return sessions_.back().get();
}

void AudioFlow::announce(TAudioHandShake& a) {
  const QString name = a.peerName.toHtmlEscaped();
  QString body;
  if (a.invited) {
    body = name + QStringLiteral(" 邀请您开始音频对话，您可以选择 <a href=\"AHAccept_") + a.sessionId +
           QStringLiteral("\" title=\"接受音频对话邀请\">接受</a> 或 <a href=\"AHdecline_") + a.sessionId +
           QStringLiteral("\" title=\"拒绝音频对话邀请\">拒绝</a> 该邀请。");
  } else {
    body = QStringLiteral("您已邀请 ") + name + QStringLiteral(" 开始音频对话，请等待回应或 <a href=\"AHCancel_") +
           a.sessionId + QStringLiteral("\" title=\"取消音频对话邀请\">取消</a> 该邀请。");
  }
  a.actionText = plainText(body);
  a.window->AppendHtml(mediaFragment(a.imageId, hub_.imageSrc("Audio.gif"), a.actionId, body));
  a.window->setAudioOpen(true);
  a.announced = true;
}

void AudioFlow::invite(ChatHost& host, std::int32_t personId) {
  TAudioHandShake* a = create(host, personId, false, nullptr);
  if (!a) return;
  const QString id = a->sessionId;
  whenAddressesKnown(a->wait, {a->session.get()}, hub_.peers().timings().connectWaitSteps,
                     hub_.peers().timings().connectStepMs, [this, id] {
                       TAudioHandShake* a = findBySession(id);
                       if (!a) return;
                       if (!hub_.ensureSetup()) {
                         remove(*a);  // nothing was shown or sent
                         return;
                       }
                       TAudioInvite r;
                       r.TargetID = a->peerId;
                       r.SenderID = hub_.ownId();
                       r.Recipients = recipientsOf(*a->window);
                       r.Address = addressOf(*a->session);
                       hub_.send(cmdAudioInvite, r);
                       announce(*a);
                     });
}

void AudioFlow::onInvite(std::span<const std::uint8_t> rec) {
  const auto r = decode<TAudioInvite>(rec);
  if (r.TargetID != hub_.ownId() || !hub_.directory().FindAccount(r.SenderID) || r.SenderID == hub_.ownId()) return;
  ChatHost* host = hub_.openWindowFor(r.SenderID);
  if (!host) {
    qCWarning(lcMedia) << "audio invitation from" << r.SenderID << "has no window";
    return;
  }
  TAudioHandShake* a = create(*host, r.SenderID, true, &r.Address);
  if (!a) return;  // the window already runs a conversation: the inviter gets no answer
  a->session->Connect();
  announce(*a);
  host->showConversation(true);
}

bool AudioFlow::handleLink(ChatHost& host, const QString& target) {
  static const QString kinds[] = {QStringLiteral("AHAccept_"), QStringLiteral("AHdecline_"),
                                  QStringLiteral("AHCancel_"), QStringLiteral("AHStop_")};
  for (int k = 0; k < 4; ++k) {
    if (!target.startsWith(kinds[k])) continue;
    TAudioHandShake* a = findBySession(target.mid(kinds[k].size()));
    if (!a || a->window != &host) return true;  // no longer known: taken and ignored
    switch (k) {
      case 0:
        if (a->invited && !a->active) StartAudio(*a);
        break;
      case 1:
        if (a->invited && !a->active) DeclineAudio(*a);
        break;
      case 2:
        if (!a->invited && !a->active) CancelAudio(*a);
        break;
      case 3: {
        ChatHost* h = a->window;
        if (a->active) EndAudio(*a, hub_.ownId());
        if (auto* v = hub_.video().findByWindow(*h); v && v->active) hub_.video().EndVideo(*v, hub_.ownId());
        break;
      }
    }
    return true;
  }
  return false;
}

int AudioFlow::runningTasks(const ChatHost& host) const {
  int n = 0;
  for (const auto& a : sessions_)
    if (a->window == &host) ++n;
  return n;
}

void AudioFlow::stopAll(ChatHost& host) {
  while (TAudioHandShake* a = findByWindow(host)) StopAudio(*a);
}

void AudioFlow::hostClosed(ChatHost& host) {
  stopAll(host);
  hub_.hostClosed(host);
}

void AudioFlow::StartAudio(TAudioHandShake& a) {
  a.active = true;
  a.lastSound = hub_.now();
  hub_.watchdogOn();
  ChatHost& host = *a.window;
  const QString name = a.peerName.toHtmlEscaped();
  if (a.invited) {
    if (!hub_.ensureSetup()) {
      a.active = false;
      DeclineAudio(a);
      return;
    }
    TAudioReply r;
    r.TargetID = a.peerId;
    r.SenderID = hub_.ownId();
    r.Accepted = true;
    r.Address = addressOf(*a.session);
    hub_.send(cmdAudioReply, r);
  } else {
    host.AppendHtml(QStringLiteral("<div style=\"color:#000099\"><img src=\"") + hub_.imageSrc("Audio.gif") +
                    QStringLiteral("\" align=\"texttop\"> ") + name + QStringLiteral(" 接受了您的音频对话邀请。</div>"));
  }
  const QString action = QStringLiteral("正在与 ") + name + QStringLiteral(" 进行音频对话... <a href=\"AHStop_") +
                         a.sessionId + QStringLiteral("\" title=\"结束音频对话\">结束</a> 。");
  a.actionText = plainText(action);
  hub_.setElement(host, a.actionId, action);
  // One audio stream at a time.
  const QString keep = a.sessionId;
  for (std::size_t i = 0; i < sessions_.size();) {
    if (sessions_[i]->sessionId == keep) {
      ++i;
      continue;
    }
    StopAudio(*sessions_[i]);
    i = 0;
  }
  TAudioHandShake* me = findBySession(keep);
  if (!me) return;
  hub_.startSound(host, me->session.get(), me->peerId);
  emit started(me->peerId);
}

void AudioFlow::remove(TAudioHandShake& a) {
  for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
    if (it->get() != &a) continue;
    std::unique_ptr<TAudioHandShake> gone = std::move(*it);
    sessions_.erase(it);
    // The socket may be the one whose signal got us here: free it after this event.
    if (gone->session) gone->session.release()->deleteLater();
    if (gone->wait) gone->wait.release()->deleteLater();
    return;
  }
}

void AudioFlow::notice(std::uint8_t code, std::int32_t peer) {
  TPeerNotice n;
  n.TargetID = peer;
  n.SenderID = hub_.ownId();
  hub_.send(code, n);
}

void AudioFlow::EndAudio(TAudioHandShake& a, std::int32_t by) {
  const std::int32_t peer = a.peerId;
  ChatHost* host = a.window;
  const bool wasActive = a.active;
  const QString actionId = a.actionId, text = a.actionText, name = a.peerName.toHtmlEscaped();
  if (by == hub_.ownId()) {
    notice(cmdAudioStop, peer);
  } else if (host) {
    host->AppendHtml(hub_.endedLine(QStringLiteral("AudioClose.gif"), name + QStringLiteral(" 结束了音频对话。")));
  }
  if (host) {
    hub_.setStatus(*host, actionId, text, QStringLiteral("（已结束）"));
    host->setAudioOpen(false);
  }
  remove(a);
  if (wasActive && host && hub_.currentAudioPeer() == peer) hub_.endSound(*host);
  emit finished(peer, QStringLiteral("ended"));
}

void AudioFlow::DeclineAudio(TAudioHandShake& a) {
  const std::int32_t peer = a.peerId;
  ChatHost* host = a.window;
  const bool invited = a.invited;
  const QString actionId = a.actionId, imageId = a.imageId, text = a.actionText, name = a.peerName.toHtmlEscaped();
  remove(a);
  if (invited) {
    TAudioReply r;
    r.TargetID = peer;
    r.SenderID = hub_.ownId();
    r.Accepted = false;
    hub_.send(cmdAudioReply, r);
  }
  if (host) {
    hub_.setImage(*host, imageId, hub_.imageSrc("AudioClose.gif"));
    hub_.setStatus(*host, actionId, text, invited ? QStringLiteral("（已拒绝）") : QStringLiteral("（已被拒绝）"));
    if (!invited)
      host->AppendHtml(hub_.endedLine(QStringLiteral("AudioClose.gif"), name + QStringLiteral(" 拒绝了您的音频对话邀请。")));
    host->setAudioOpen(false);
  }
  emit finished(peer, QStringLiteral("declined"));
}

void AudioFlow::CancelAudio(TAudioHandShake& a) {
  const std::int32_t peer = a.peerId;
  ChatHost* host = a.window;
  const bool invited = a.invited, announced = a.announced;
  const QString actionId = a.actionId, imageId = a.imageId, text = a.actionText;
  remove(a);
  if (host && announced) {
    hub_.setImage(*host, imageId, hub_.imageSrc("AudioClose.gif"));
    hub_.setStatus(*host, actionId, text, QStringLiteral("（已取消）"));
  }
  // Only an invitation that went out is withdrawn.
  if (!invited && announced) notice(cmdAudioCancel, peer);
  if (host) host->setAudioOpen(false);
  emit finished(peer, QStringLiteral("cancelled"));
}

void AudioFlow::StopAudio(TAudioHandShake& a) {
  if (a.active)
    EndAudio(a, hub_.ownId());
  else if (a.invited)
    DeclineAudio(a);
  else
    CancelAudio(a);
}

void AudioFlow::onReply(std::span<const std::uint8_t> rec) {
  const auto r = decode<TAudioReply>(rec);
  TAudioHandShake* a = findByPeer(r.SenderID);
  // Only the side that invited expects an answer, and only one.
  if (!a || !a->window || a->invited || a->active) return;
  if (r.Accepted) {
    storePeerAddress(*a->session, r.Address);
    a->session->Connect();
    StartAudio(*a);
  } else {
    DeclineAudio(*a);
  }
}

void AudioFlow::onCancel(std::span<const std::uint8_t> rec) {
  const auto r = decode<TPeerNotice>(rec);
  TAudioHandShake* a = findByPeer(r.SenderID);
  if (!a || !a->window || !a->invited || a->active) return;
  CancelAudio(*a);
}

void AudioFlow::onStop(std::span<const std::uint8_t> rec) {
  const auto r = decode<TPeerNotice>(rec);
  TAudioHandShake* a = findByPeer(r.SenderID);
  if (!a || !a->window) return;
  EndAudio(*a, r.SenderID);
}

void AudioFlow::peerOffline(std::int32_t peerId) {
  while (TAudioHandShake* a = findByPeer(peerId)) {
    if (a->active)
      EndAudio(*a, peerId);
    else
      CancelAudio(*a);
  }
}

void AudioFlow::onMediaRelay(const TMediaRelayRequest& r) {
  if (!r.AudioSession) return;
  for (auto& a : sessions_) {
    if (a->peerId != r.SenderID || !a->active) continue;
    const AudioControls* c = a->window ? hub_.findControls(a->window) : nullptr;
    if (c && !c->micOn()) continue;
    a->session->forceServerPath();
  }
}

void AudioFlow::checkWatchdog() {
  for (auto& a : sessions_) {
    if (!a->active || hub_.now() - a->lastSound <= hub_.silenceMs()) continue;
    TMediaRelayRequest r;
    r.TargetID = a->peerId;
    r.SenderID = hub_.ownId();
    r.AudioSession = true;
    hub_.send(cmdMediaRelay, r);
  }
}

}  // namespace mirelo::client

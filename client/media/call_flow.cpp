/*
 * Drives calls of one kind through their handshake. Server records and clicked links come in, the
 * matching call is found in calls_ by sender or session id, and its side and active flag decide
 * whether the event applies. An accepted call goes through start; calls that end go through
 * endCall, decline or cancelCall, which take ownership back from the list with detach so that the
 * closing steps can still read the call. Since the setup wizard runs an event loop and signals
 * reach outside slots, a call pointer may die midway: code that goes on afterwards keeps the
 * session id and looks the call up again.
 */
#include "client/media/call_flow.h"

#include <QLoggingCategory>
#include <QTextDocumentFragment>

#include "client/contacts/directory.h"
#include "client/core/client_session.h"
#include "client/media/media_flows.h"
#include "client/peer/my_socket.h"
#include "client/peer/peer_sessions.h"

Q_DECLARE_LOGGING_CATEGORY(lcMedia)

namespace mirelo::client {

TChannelAddress addressOf(const TMySocket& s) {
  TChannelAddress a;
  a.LocalIP = s.LocalIP.toStdString();
  a.LocalPort = s.LocalPort;
  a.PublicIP = s.PublicIP.toStdString();
  a.PublicPort = s.PublicPort;
  return a;
}

// Fills the peer's half of the session and leaves its own addresses alone.
void storePeerAddress(TMySocket& s, const TChannelAddress& a) {
  s.PeerLocalIP = QString::fromStdString(a.LocalIP);
  s.PeerLocalPort = a.LocalPort;
  s.PeerPublicIP = QString::fromStdString(a.PublicIP);
  s.PeerPublicPort = a.PublicPort;
}

namespace {

const QString kFragmentHead = QStringLiteral(
    "<table width=\"100%\" style=\"font-size:9pt;border:1px solid #808080;background-color:#FFFFCE;padding:2px;"
    "Scolor:#545454;margin-top:2px;margin-bottom:5px;filter: alpha(opacity=80);\"><tr><td>");

// The two ids let the hub later swap the picture and rewrite the text of this one call in place.
// The body goes in as HTML, so callers escape names before they build it.
QString fragment(const QString& imageId, const QString& imageSrc, const QString& actionId, const QString& body) {
  return kFragmentHead + QStringLiteral("<img id=\"") + imageId + QStringLiteral("\" src=\"") + imageSrc +
         QStringLiteral("\" align=\"texttop\"> ") + QStringLiteral("<span id=\"") + actionId +
         QStringLiteral("\" style=\"color:#545454\">") + body + QStringLiteral("</span></td></tr></table>");
}

// Drops the markup, so the text kept for the closing status carries no links.
QString plainText(const QString& html) { return QTextDocumentFragment::fromHtml(html).toPlainText(); }

// Waits (at most steps × step ms, on a timer) until every session knows its own public address,
// then runs `then`.
void whenAddressesKnown(std::unique_ptr<QTimer>& timer, std::vector<TMySocket*> sockets, int steps, int stepMs,
                        std::function<void()> then) {
  // The list is copied because the timer outlives this function. The sessions themselves are raw
  // pointers and must live as long as the timer can tick.
  auto known = [sockets] {
    for (auto* s : sockets)
      if (s->PublicIP.isEmpty()) return false;
    return true;
  };
  // With the addresses already there, `then` runs before this function returns and no timer is
  // made.
  if (known()) {
    then();
    return;
  }
  timer = std::make_unique<QTimer>();
  timer->setInterval(stepMs);
  // Shared, so that the count survives between ticks and copies of the lambda. With steps = 3,
  // ticks one and two return while an address is missing; tick three brings the count to 0 and
  // runs `then` even if one still is.
  auto left = std::make_shared<int>(steps);
  QTimer* t = timer.get();
  QObject::connect(t, &QTimer::timeout, t, [t, left, known, then] {
    if (--*left > 0 && !known()) return;
    // Stopped first: `then` may open the setup wizard, whose event loop would otherwise deliver
    // further ticks and run `then` again.
    t->stop();
    then();
  });
  timer->start();
}

}  // namespace

// The table is kept by reference and must outlive the flow. Its four codes are what separates this
// kind's records from the other's in the dispatcher.
CallFlow::CallFlow(MediaHub& hub, const CallKind& kind) : hub_(hub), kind_(kind) {
  auto& d = hub_.session().dispatcher();
  d.on(kind_.inviteCode, [this](auto p) { onInvite(p); });
  d.on(kind_.replyCode, [this](auto p) { onReply(p); });
  d.on(kind_.cancelCode, [this](auto p) { onCancel(p); });
  d.on(kind_.stopCode, [this](auto p) { onStop(p); });
}

CallFlow::~CallFlow() = default;

// Each stop() removes its call from the list by way of detach, which is what ends the loop.
void CallFlow::stopEverything() {
  while (!calls_.empty()) stop(*calls_.back());
}

TCallHandShake* CallFlow::findCallBySession(const QString& id) const {
  for (auto& c : calls_)
    if (c->sessionId == id) return c.get();
  return nullptr;
}
TCallHandShake* CallFlow::findCallByPeer(std::int32_t peerId) const {
  for (auto& c : calls_)
    if (c->peerId == peerId) return c.get();
  return nullptr;
}
TCallHandShake* CallFlow::findCallByWindow(const ChatHost& host) const {
  for (auto& c : calls_)
    if (c->window == &host) return c.get();
  return nullptr;
}

// Lists the call only once its channels exist, so a null return leaves calls_ unchanged. One
// window holds at most one call of this kind, pending or running.
TCallHandShake* CallFlow::create(ChatHost& host, std::int32_t peerId, bool invited,
                                 std::span<const TChannelAddress> peer) {
  if (findCallByWindow(host)) {
    hub_.inform(QStringLiteral("提示"), kind_.alreadyOpen);
    return nullptr;
  }
  if (refusedByOtherKind(host)) return nullptr;
  std::unique_ptr<TCallHandShake> c = newCall();
  c->invited = invited;
  c->peerId = peerId;
  c->peerName = hub_.peerName(peerId);
  c->window = &host;
  // Letter A, peer 42 and tick 5000 give A42_5000; a second call to that peer in the same tick
  // becomes A42_5000x. The id also ends each link of the call and names its page elements.
  c->sessionId = QStringLiteral("%1%2_%3").arg(kind_.idLetter).arg(peerId).arg(hub_.now());
  // Tick counts repeat within a millisecond; the identifier must not.
  while (findCallBySession(c->sessionId)) c->sessionId += QLatin1Char('x');
  c->imageId = QStringLiteral("Image_") + c->sessionId;
  c->actionId = QStringLiteral("Action") + c->sessionId;
  // The call is not in the list yet, so detach could not find it; whatever channels were made are
  // disposed of directly.
  if (!openChannels(*c, peer)) {
    dispose(*c);
    return nullptr;
  }
  // The list owns calls through pointers, so the address returned here stays valid when the vector
  // grows or other calls are erased.
  calls_.push_back(std::move(c));
  return calls_.back().get();
}

// The invited side gets accept and decline links, the inviter a cancel link. Each is prefix, verb
// and session id, as in AHAccept_A42_5000, and the verbs must match the table in handleLink to the
// letter, including the lower-case decline_.
void CallFlow::announce(TCallHandShake& c) {
  const QString name = c.peerName.toHtmlEscaped();
  const QString& p = kind_.linkPrefix;
  const QString& what = kind_.what;
  QString body;
  if (c.invited) {
    body = name + QStringLiteral(" 邀请您开始") + what + QStringLiteral("对话，您可以选择 <a href=\"") + p +
           QStringLiteral("Accept_") + c.sessionId + QStringLiteral("\" title=\"接受") + what +
           QStringLiteral("对话邀请\">接受</a> 或 <a href=\"") + p + QStringLiteral("decline_") + c.sessionId +
           QStringLiteral("\" title=\"拒绝") + what + QStringLiteral("对话邀请\">拒绝</a> 该邀请。");
  } else {
    body = QStringLiteral("您已邀请 ") + name + QStringLiteral(" 开始") + what + QStringLiteral("对话，请等待回应或 <a href=\"") +
           p + QStringLiteral("Cancel_") + c.sessionId + QStringLiteral("\" title=\"取消") + what +
           QStringLiteral("对话邀请\">取消</a> 该邀请。");
  }
  c.actionText = plainText(body);
  c.window->AppendHtml(fragment(c.imageId, hub_.imageSrc(kind_.image), c.actionId, body));
  (c.window->*kind_.setOpen)(true);
  // From here on cancelCall has a fragment to update and, on the inviting side, an invitation to
  // withdraw.
  c.announced = true;
}

void CallFlow::invite(ChatHost& host, std::int32_t personId) {
  TCallHandShake* c = create(host, personId, false, {});
  if (!c) return;
  // The wait can last many timer steps, and the call may be cancelled meanwhile, so the lambda
  // carries the id and not the pointer.
  const QString id = c->sessionId;
  whenAddressesKnown(c->wait, channels(*c), hub_.peers().timings().connectWaitSteps,
                     hub_.peers().timings().connectStepMs, [this, id] {
                       TCallHandShake* c = findCallBySession(id);
                       if (!c) return;
                       if (!hub_.ensureSetup()) {
                         detach(*c);  // nothing was shown or sent
                         return;
                       }
                       // The wizard may have run its own event loop: the call may be gone.
                       c = findCallBySession(id);
                       if (!c) return;
                       writeInvite(*c, c->window->recipients());
                       announce(*c);
                     });
}

void CallFlow::onInvite(std::span<const std::uint8_t> rec) {
  const CallRecord r = readInvite(rec);
  // Drops invitations meant for another user, from an account the directory does not know, or from
  // oneself.
  if (r.TargetID != hub_.ownId() || !hub_.directory().FindAccount(r.SenderID) || r.SenderID == hub_.ownId()) return;
  ChatHost* host = hub_.openWindowFor(r.SenderID);
  if (!host) {
    qCWarning(lcMedia) << kind_.what << "invitation from" << r.SenderID << "has no window";
    return;
  }
  TCallHandShake* c = create(*host, r.SenderID, true, r.addresses);
  if (!c) return;  // the window already runs a conversation: the inviter gets no answer
  // The invitation brought the inviter's addresses, so this side can connect before the user
  // answers. The inviter learns this side's addresses from the reply and connects in onReply.
  for (TMySocket* s : channels(*c)) s->Connect();
  announce(*c);
  host->showConversation(true);
}

// True means the link was taken, even if it did nothing; false leaves it to others. For
// AHStop_A42_5000 the prefix goes first, then Stop_, and A42_5000 is looked up.
bool CallFlow::handleLink(ChatHost& host, const QString& target) {
  static const QString kinds[] = {QStringLiteral("Accept_"), QStringLiteral("decline_"), QStringLiteral("Cancel_"),
                                  QStringLiteral("Stop_")};
  if (!target.startsWith(kind_.linkPrefix)) return false;
  const QString rest = target.mid(kind_.linkPrefix.size());
  // The position in the table is the case number below, so both must be reordered together.
  for (int k = 0; k < 4; ++k) {
    if (!rest.startsWith(kinds[k])) continue;
    TCallHandShake* c = findCallBySession(rest.mid(kinds[k].size()));
    if (!c || c->window != &host) return true;  // no longer known: taken and ignored
    // Side and state are tested again, since a link may be clicked after the call has moved on:
    // accepting a call that already runs does nothing.
    switch (k) {
      case 0:
        if (c->invited && !c->active) start(*c);
        break;
      case 1:
        if (c->invited && !c->active) decline(*c);
        break;
      case 2:
        if (!c->invited && !c->active) cancel(*c);
        break;
      case 3:
        // Either kind's stop ends the window's audio call, then its running video call.
        hub_.quitCalls(host);
        break;
    }
    return true;
  }
  return false;
}

// Pending invitations count as well as running calls.
int CallFlow::runningTasks(const ChatHost& host) const {
  int n = 0;
  for (const auto& c : calls_)
    if (c->window == &host) ++n;
  return n;
}

void CallFlow::stopAll(ChatHost& host) {
  while (TCallHandShake* c = findCallByWindow(host)) stop(*c);
}

void CallFlow::hostClosed(ChatHost& host) {
  // The calls end first, because their closing status is still written to the window.
  stopAll(host);
  hub_.hostClosed(host);
}

void CallFlow::start(TCallHandShake& c) {
  // Copied because c itself may be freed during the wizard. After that only `me`, found again by
  // this id, is used.
  const QString keep = c.sessionId;
  ChatHost& host = *c.window;
  const QString name = c.peerName.toHtmlEscaped();
  TCallHandShake* me = &c;
  if (c.invited) {
    // The setup wizard runs its own event loop. Until it is done the call is still an
    // invitation: the inviter may withdraw it, the partner may go offline, and then it is gone.
    const bool setUp = hub_.ensureSetup();
    if (!(me = findCallBySession(keep))) return;
    if (!setUp) {
      // Without a finished setup the call cannot run, so the inviter gets a refusal instead of
      // waiting on.
      decline(*me);
      return;
    }
  }
  me->active = true;
  // No packet has come yet; the start time stands in, since 0 would look like a very old one.
  me->lastSound = me->lastFrame = hub_.now();
  hub_.watchdogOn();
  if (me->invited) {
    writeReply(*me, true);
  } else {
    host.AppendHtml(QStringLiteral("<div style=\"color:#000099\"><img src=\"") + hub_.imageSrc(kind_.image) +
                    QStringLiteral("\" align=\"texttop\"> ") + name + QStringLiteral(" 接受了您的") + kind_.what +
                    QStringLiteral("对话邀请。</div>"));
  }
  const QString action = QStringLiteral("正在与 ") + name + QStringLiteral(" 进行") + kind_.what +
                         QStringLiteral("对话... <a href=\"") + kind_.linkPrefix + QStringLiteral("Stop_") + keep +
                         QStringLiteral("\" title=\"结束") + kind_.what + QStringLiteral("对话\">结束</a> 。");
  // Replaces the invitation's text, so the closing status is added to the wording of the running
  // call.
  me->actionText = plainText(action);
  hub_.setElement(host, me->actionId, action);
  // One call of a kind at a time.
  for (std::size_t i = 0; i < calls_.size();) {
    if (calls_[i]->sessionId == keep) {
      ++i;
      continue;
    }
    // stop() erases from the list and emits finished, whose slots may change it further, so the
    // scan begins again at the front. From [A, keep, B], A goes, keep is skipped, B goes, and the
    // last pass finds only keep.
    stop(*calls_[i]);
    i = 0;
  }
  me = findCallBySession(keep);
  // A slot of finished may have ended this call too.
  if (!me) return;
  run(*me);
  emit started(me->peerId);
}

// Hands ownership to the caller: the call has left every lookup but stays readable until the
// result is dropped. endCall, decline and cancelCall use the result untested, so they must be
// given a listed call.
std::unique_ptr<TCallHandShake> CallFlow::detach(TCallHandShake& c) {
  for (auto it = calls_.begin(); it != calls_.end(); ++it) {
    if (it->get() != &c) continue;
    std::unique_ptr<TCallHandShake> gone = std::move(*it);
    calls_.erase(it);
    dispose(*gone);
    // detach may be running inside this timer's own timeout, where deleting it at once would
    // destroy the lambda being executed.
    if (gone->wait) gone->wait.release()->deleteLater();
    return gone;
  }
  return nullptr;
}

// Cancel and stop share this record; the code alone tells them apart.
void CallFlow::notice(std::uint8_t code, std::int32_t peer) {
  TPeerNotice n;
  n.TargetID = peer;
  n.SenderID = hub_.ownId();
  hub_.send(code, n);
}

void CallFlow::end(TCallHandShake& c, std::int32_t by) { endCall(c, by == hub_.ownId() ? Ending::Own : Ending::Peer); }

// Own sends the stop, Peer shows the closing line, Interrupted does neither; the status text and
// the window's flag change in all three. finished comes last, when the call is out of the list and
// its media is released.
void CallFlow::endCall(TCallHandShake& c, Ending how) {
  ChatHost* host = c.window;
  if (how == Ending::Own) {
    notice(kind_.stopCode, c.peerId);
  } else if (how == Ending::Peer && host) {
    host->AppendHtml(hub_.endedLine(kind_.closedImage,
                                    c.peerName.toHtmlEscaped() + QStringLiteral(" 结束了") + kind_.what + QStringLiteral("对话。")));
  }
  if (host) hub_.setStatus(*host, c.actionId, c.actionText, QStringLiteral("（已结束）"));
  stopMedia(c);
  if (host) (host->*kind_.setOpen)(false);
  std::unique_ptr<TCallHandShake> gone = detach(c);
  releaseMedia(*gone);
  emit finished(gone->peerId, QStringLiteral("ended"));
}

// Serves both sides: the invited one sends its refusal, the inviter, reached through onReply,
// shows that it was refused.
void CallFlow::decline(TCallHandShake& c) {
  std::unique_ptr<TCallHandShake> gone = detach(c);
  ChatHost* host = gone->window;
  if (gone->invited) writeReply(*gone, false);
  if (host) {
    hub_.setImage(*host, gone->imageId, hub_.imageSrc(kind_.closedImage));
    hub_.setStatus(*host, gone->actionId, gone->actionText,
                   gone->invited ? QStringLiteral("（已拒绝）") : QStringLiteral("（已被拒绝）"));
    if (!gone->invited)
      host->AppendHtml(hub_.endedLine(kind_.closedImage, gone->peerName.toHtmlEscaped() + QStringLiteral(" 拒绝了您的") +
                                                             kind_.what + QStringLiteral("对话邀请。")));
    (host->*kind_.setOpen)(false);
  }
  emit finished(gone->peerId, QStringLiteral("declined"));
}

void CallFlow::cancel(TCallHandShake& c) { cancelCall(c, true); }

void CallFlow::cancelCall(TCallHandShake& c, bool tell) {
  std::unique_ptr<TCallHandShake> gone = detach(c);
  ChatHost* host = gone->window;
  // While the inviter still waits for its address there is no fragment to mark as cancelled.
  if (host && gone->announced) {
    hub_.setImage(*host, gone->imageId, hub_.imageSrc(kind_.closedImage));
    hub_.setStatus(*host, gone->actionId, gone->actionText, QStringLiteral("（已取消）"));
  }
  // Only an invitation that went out is withdrawn.
  if (tell && !gone->invited && gone->announced) notice(kind_.cancelCode, gone->peerId);
  if (host) (host->*kind_.setOpen)(false);
  emit finished(gone->peerId, QStringLiteral("cancelled"));
}

void CallFlow::stop(TCallHandShake& c) {
  if (c.active)
    end(c, hub_.ownId());
  else if (c.invited)
    decline(c);
  else
    cancel(c);
}

// A pending invitation from the partner is cancelled, not declined, so no refusal is written to
// him.
void CallFlow::peerOffline(std::int32_t peerId) {
  while (TCallHandShake* c = findCallByPeer(peerId)) {
    if (c->active)
      endCall(*c, Ending::Peer);
    else
      cancelCall(*c, true);
  }
}

void CallFlow::endAll(bool tell) {
  while (!calls_.empty()) {
    TCallHandShake& c = *calls_.back();
    if (tell)
      stop(c);
    else if (c.active)
      endCall(c, Ending::Interrupted);
    else
      cancelCall(c, false);
  }
}

void CallFlow::onReply(std::span<const std::uint8_t> rec) {
  const CallRecord r = readReply(rec);
  // The record names no session, so the call is found by its sender.
  TCallHandShake* c = findCallByPeer(r.SenderID);
  // Only the side that invited expects an answer, and only one.
  if (!c || !c->window || c->invited || c->active) return;
  if (r.Accepted) {
    const auto chans = channels(*c);
    // Stops at the shorter list: with two channels and one address, the second session keeps the
    // peer fields it had. All addresses are stored before the first session connects.
    for (std::size_t i = 0; i < chans.size() && i < r.addresses.size(); ++i) storePeerAddress(*chans[i], r.addresses[i]);
    for (TMySocket* s : chans) s->Connect();
    start(*c);
  } else {
    decline(*c);
  }
}

void CallFlow::onCancel(std::span<const std::uint8_t> rec) {
  const auto r = decode<TPeerNotice>(rec);
  TCallHandShake* c = findCallByPeer(r.SenderID);
  // Applies to a pending invitation on the invited side; once the call is active, a late cancel is
  // ignored and a stop record has to end it.
  if (!c || !c->window || !c->invited || c->active) return;
  cancel(*c);
}

void CallFlow::onStop(std::span<const std::uint8_t> rec) {
  const auto r = decode<TPeerNotice>(rec);
  TCallHandShake* c = findCallByPeer(r.SenderID);
  if (!c || !c->window) return;
  // Passing the sender's id selects the Peer ending, so the line is shown and no stop goes back.
  end(*c, r.SenderID);
}

}  // namespace mirelo::client

#include "client/peer/peer_sessions.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostInfo>
#include <QMetaObject>
#include <QNetworkInterface>
#include <QThread>
#include <QUdpSocket>
#include <algorithm>
#include <utility>
#include <chrono>

#include "client/contacts/directory.h"
#include "client/core/client_session.h"
#include "protocol/codes.h"
#include "protocol/framing.h"
#include "protocol/presence.h"

namespace mirelo::client {

// ---- ReceivedMessages ----

bool ReceivedMessages::add(std::int32_t sender, std::int32_t stamp) {
  if (!set_.insert({sender, stamp}).second) return false;
  order_.emplace_back(sender, stamp);
  while (order_.size() > capacity_) {
    set_.erase(order_.front());
    order_.pop_front();
  }
  return true;
}

void ReceivedMessages::setCapacity(std::size_t c) {
  capacity_ = std::max<std::size_t>(c, 1);
  while (order_.size() > capacity_) {
    set_.erase(order_.front());
    order_.pop_front();
  }
}

// ---- PendingInbox ----

void PendingInbox::setFile(const QString& path) {
  if (path == path_) return;
  // Another login's inbox: what the last one held is in its own file already.
  path_ = path;
  if (!path_.isEmpty()) messages_.clear();
  QFile f(path_);
  if (f.open(QIODevice::ReadOnly)) {
    const QByteArray all = f.readAll();
    for (qsizetype at = 0; at + static_cast<qsizetype>(TChatMessage::kSize) <= all.size(); at += TChatMessage::kSize)
      messages_.push_back(decode<TChatMessage>(
          std::span(reinterpret_cast<const std::uint8_t*>(all.constData()) + at, TChatMessage::kSize)));
  }
}

void PendingInbox::add(const TChatMessage& m) {
  messages_.push_back(m);
  if (path_.isEmpty()) return;
  QFile f(path_);
  if (f.open(QIODevice::Append)) {
    const auto bytes = encode(m);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<qint64>(bytes.size()));
  }
}

void PendingInbox::rewrite() {
  if (path_.isEmpty()) return;
  QFile f(path_);
  if (messages_.empty()) {
    f.remove();
    return;
  }
  if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) return;
  for (const auto& m : messages_) {
    const auto bytes = encode(m);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<qint64>(bytes.size()));
  }
}

std::vector<TChatMessage> PendingInbox::drain() {
  std::vector<TChatMessage> out;
  out.swap(messages_);
  rewrite();
  return out;
}

std::vector<TChatMessage> PendingInbox::drainFrom(std::int32_t senderId) {
  std::vector<TChatMessage> out, keep;
  for (auto& m : messages_) (m.SenderID == senderId ? out : keep).push_back(std::move(m));
  messages_.swap(keep);
  rewrite();
  return out;
}

// ---- PeerSessions ----

namespace {

// The own LAN address: the one the system would use toward the server (a UDP "connect" sends
// nothing), else the first IPv4 address that is not loopback.
QString localAddressToward(const QString& serverIP, quint16 port) {
  if (!serverIP.isEmpty()) {
    QUdpSocket probe;
    probe.connectToHost(QHostAddress(serverIP), port ? port : 9);
    if (probe.waitForConnected(0) || probe.state() == QAbstractSocket::ConnectedState) {
      const QHostAddress a = probe.localAddress();
      if (a.protocol() == QAbstractSocket::IPv4Protocol && !a.isNull()) return a.toString();
    }
  }
  for (const QHostAddress& a : QNetworkInterface::allAddresses())
    if (a.protocol() == QAbstractSocket::IPv4Protocol && !a.isLoopback()) return a.toString();
  return QStringLiteral("127.0.0.1");
}

bool isDotted(const QString& s) {
  QHostAddress a;
  return a.setAddress(s) && a.protocol() == QAbstractSocket::IPv4Protocol;
}

std::vector<std::uint8_t> packet(std::uint8_t code, std::span<const std::uint8_t> record) {
  return buildMessage(code, record);
}

std::uint32_t tickCount() {
  using namespace std::chrono;
  return static_cast<std::uint32_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

std::vector<TChatMessage> readRecords(const QString& path) {
  std::vector<TChatMessage> out;
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return out;
  const QByteArray all = f.readAll();
  for (qsizetype at = 0; at + static_cast<qsizetype>(TChatMessage::kSize) <= all.size(); at += TChatMessage::kSize)
    out.push_back(decode<TChatMessage>(
        std::span(reinterpret_cast<const std::uint8_t*>(all.constData()) + at, TChatMessage::kSize)));
  return out;
}

bool writeRecords(const QString& path, const std::vector<TChatMessage>& records) {
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile f(path);
  if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
  for (const auto& m : records) {
    const auto bytes = encode(m);
    if (f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<qint64>(bytes.size())) !=
        static_cast<qint64>(bytes.size()))
      return false;
  }
  return f.flush();
}

}  // namespace

PeerSessions::PeerSessions(ClientSession& session, Directory& directory, QObject* parent)
    : QObject(parent), session_(session), directory_(directory) {
  clock_.start();
  auto& d = session_.dispatcher();
  d.on(cmdChatMessage, [this](auto p) { onChatMessage(p, true); });
  d.on(cmdMessageStored, [this](auto p) { onAck(p); });
  d.on(cmdTyping, [this](auto p) { onTyping(p); });
  d.on(cmdPeerAddress, [this](auto p) { onPeerAddress(p); });
  d.on(cmdMediaRelay, [this](auto p) { onMediaRelay(p); });
  msgTimer_.setInterval(timings_.msgIntervalMs);
  keepTimer_.setInterval(timings_.keepAliveMs);
  connect(&msgTimer_, &QTimer::timeout, this, &PeerSessions::MsgTimerTimer);
  connect(&keepTimer_, &QTimer::timeout, this, &PeerSessions::KeepP2PSessionTimerTimer);
  connect(&session_, &ClientSession::loginCompleted, this, &PeerSessions::onLogin);
  connect(&session_, &ClientSession::loggedOut, this, &PeerSessions::onLogout);
  connect(&directory_, &Directory::cleared, this, [this] { chat_.clear(); });
  connect(&directory_, &Directory::accountChanged, this, &PeerSessions::onAccountChanged);
  if (session_.loggedIn()) onLogin();
}

PeerSessions::~PeerSessions() {
  chat_.clear();
  // Sessions of other owners (calls, transfers) that are still alive, typically waiting for
  // their deleteLater: they must not read datagrams or call back into this object any more.
  for (TMySocket* s : std::exchange(sessions_, {})) s->ownerGone();
}

void PeerSessions::setTimings(const Timings& t) {
  timings_ = t;
  msgTimer_.setInterval(t.msgIntervalMs);
  keepTimer_.setInterval(t.keepAliveMs);
}

std::int32_t PeerSessions::ownId() const {
  const TEmployeeInfo* me = directory_.MyAccount();
  return me ? me->UserID : 0;
}

quint16 PeerSessions::serverPort() const { return static_cast<quint16>(session_.settings().ServerPort); }

TProxyInfo PeerSessions::proxy() const {
  const TClientSettings& s = session_.settings();
  TProxyInfo p;
  p.Enabled = s.ProxyCategory == static_cast<int>(ProxyKind::Socks5);
  p.Address = s.ProxyAddress;
  p.Port = static_cast<quint16>(s.ProxyPort);
  p.Username = s.ProxyUsername;
  p.Password = s.ProxyPassword;
  return p;
}

void PeerSessions::onLogin() {
  const TClientSettings& s = session_.settings();
  const QString host = isDotted(s.HostAddress) ? s.HostAddress : s.HostName;
  loginId_ = ownId();
  const auto ready = [this] {
    localIP_ = localAddressToward(serverIP_, serverPort());
    keepTimer_.start();
    for (TMySocket* t : sessions_) {
      t->LocalIP = localIP_;
      t->RegisterAddress();
    }
  };
  // Messages parked by this account's last login go out through the connection, which needs no
  // UDP address; their sessions register with the others.
  const auto resend = [this] {
    restorePending();
    if (!pending_.empty()) msgTimer_.start();
  };
  if (isDotted(host)) {
    serverIP_ = QHostAddress(host).toString();
    ready();
    resend();
    return;
  }
  // The name is looked up on the event loop; the sessions register once it is known.
  QHostInfo::lookupHost(host, this, [this, ready, resend](const QHostInfo& info) {
    for (const QHostAddress& a : info.addresses())
      if (a.protocol() == QAbstractSocket::IPv4Protocol) {
        serverIP_ = a.toString();
        break;
      }
    if (!serverIP_.isEmpty()) ready();
    resend();
  });
}

void PeerSessions::onLogout() {
  keepTimer_.stop();
  msgTimer_.stop();
  // Nothing of this login may reach the next one: a message left pending would otherwise be
  // resent by the next account's MsgTimer under a sender the server does not accept there.
  parkPending();
  pending_.clear();
  resentAt_.clear();
  received_.clear();
  inbox_.close();
  chat_.clear();
  returning_.clear();
  loginId_ = 0;
}

QString PeerSessions::outboxFile(std::int32_t userId) const {
  if (outboxDir_.isEmpty() || userId == 0) return {};
  return QDir(outboxDir_).filePath(QString::number(userId) + QStringLiteral(".dat"));
}

void PeerSessions::parkPending() {
  if (loginId_ == 0) return;
  std::vector<TChatMessage> mine;
  for (const auto& m : pending_)
    if (m.SenderID == loginId_) mine.push_back(m);
  if (mine.empty()) return;
  const QString path = outboxFile(loginId_);
  if (path.isEmpty()) {
    auto& kept = parked_[loginId_];
    kept.insert(kept.end(), mine.begin(), mine.end());
    return;
  }
  // Added to what an earlier login may have left there and not taken back yet.
  std::vector<TChatMessage> all = readRecords(path);
  for (const auto& m : mine) {
    const bool known = std::any_of(all.begin(), all.end(), [&](const TChatMessage& o) {
      return o.ReceiverID == m.ReceiverID && o.Stamp == m.Stamp;
    });
    if (!known) all.push_back(m);
  }
  if (!writeRecords(path, all)) {
    qWarning("pending messages of user %d could not be written to %s; kept for this run only", loginId_,
             qPrintable(path));
    auto& kept = parked_[loginId_];
    kept.insert(kept.end(), mine.begin(), mine.end());
  }
}

void PeerSessions::restorePending() {
  if (loginId_ == 0 || !session_.loggedIn()) return;
  std::vector<TChatMessage> back;
  if (auto it = parked_.find(loginId_); it != parked_.end()) {
    back = std::move(it->second);
    parked_.erase(it);
  }
  const QString path = outboxFile(loginId_);
  if (!path.isEmpty() && QFile::exists(path)) {
    for (auto& m : readRecords(path)) back.push_back(m);
    QFile::remove(path);
  }
  const std::uint32_t now = tickCount();
  for (const TChatMessage& m : back) {
    // Only this account's own messages: the file is named by it, but the server would drop any
    // other sender anyway, and the message would be lost without a word.
    if (m.SenderID != loginId_) continue;
    const bool known = std::any_of(pending_.begin(), pending_.end(), [&](const TChatMessage& o) {
      return o.ReceiverID == m.ReceiverID && o.Stamp == m.Stamp;
    });
    if (known) continue;
    // The same stamp as before, so that a receiver that already showed it only acknowledges it;
    // the waiting starts again now.
    pending_.push_back(m);
    resentAt_[{m.ReceiverID, m.Stamp}] = now;
    // A copy not sent waits in the pending list like one lost on the way.
    if (TMySocket* s = chatSession(m.ReceiverID)) s->SendBuf(buildMessage(cmdChatMessage, m), false);
  }
}

std::int64_t PeerSessions::pendingAge(const TChatMessage& m, std::uint32_t now) const {
  auto it = resentAt_.find({m.ReceiverID, m.Stamp});
  const std::uint32_t since = it != resentAt_.end() ? it->second : static_cast<std::uint32_t>(m.Stamp);
  return static_cast<std::int32_t>(now - since);
}

void PeerSessions::forgetPeer(std::int32_t userId) {
  // His messages stay pending: MsgTimer's next resend makes a new session, which goes through
  // the server (and to its store while he is away) until a new exchange confirms a path.
  if (chat_.erase(userId) != 0) returning_.insert(userId);
}

void PeerSessions::onAccountChanged(std::int32_t userId) {
  if (!returning_.count(userId) || !session_.loggedIn()) return;
  const TEmployeeInfo* a = directory_.FindAccount(userId);
  if (!a || a->StateText == presence::kOffline) return;
  // He is back with new ports: our new session announces itself through the server, and his
  // client starts the exchange, before either side has a message to send.
  returning_.erase(userId);
  // A session made meanwhile (a resend while he was away) announced us to nobody: a new one.
  if (TMySocket* s = chatSession(userId, false); s && s->Connecting) chat_.erase(userId);
  chatSession(userId);
}

std::vector<TChatMessage> PeerSessions::handOverPending() {
  std::vector<TChatMessage> handed, kept;
  for (const TChatMessage& m : pending_) {
    TChatMessage stored = m;
    stored.Stamp = kUndeliveredStamp;
    if (sendToServer(buildMessage(cmdChatMessage, stored))) {
      handed.push_back(m);
      forgetAge(m);
    } else {
      kept.push_back(m);
    }
  }
  pending_.swap(kept);
  if (pending_.empty()) msgTimer_.stop();
  return handed;
}

void PeerSessions::addSession(TMySocket* s) {
  sessions_.push_back(s);
  connect(s, &TMySocket::connected, this, [this, s] { emit peerConnected(s->PeerID); });
}

void PeerSessions::removeSession(TMySocket* s) { std::erase(sessions_, s); }

TMySocket* PeerSessions::chatSession(std::int32_t peerId, bool create) {
  auto it = chat_.find(peerId);
  if (it != chat_.end()) return it->second.get();
  if (!create || peerId == 0 || peerId == ownId() || !directory_.FindAccount(peerId)) return nullptr;
  auto s = std::make_unique<TMySocket>(*this, peerId, true);
  return chat_.emplace(peerId, std::move(s)).first->second.get();
}

std::unique_ptr<TMySocket> PeerSessions::createSession(std::int32_t peerId) {
  return std::make_unique<TMySocket>(*this, peerId, false);
}

bool PeerSessions::sendToServer(std::vector<std::uint8_t> p) {
  if (QThread::currentThread() != thread()) {
    session_.post(std::move(p));
    return true;
  }
  if (!session_.link().isOpen()) return false;
  return session_.link().send(p);
}

std::int32_t PeerSessions::nextStamp() {
  // The tick count of the sender, as the receiver's duplicate check and the resend ages expect,
  // but never the same twice: pieces of one long text go out within one millisecond.
  using namespace std::chrono;
  const auto ms = duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
  std::int32_t s = static_cast<std::int32_t>(static_cast<std::uint32_t>(ms));
  if (static_cast<std::int32_t>(static_cast<std::uint32_t>(s) - static_cast<std::uint32_t>(lastStamp_)) <= 0 &&
      lastStamp_ != 0)
    s = static_cast<std::int32_t>(static_cast<std::uint32_t>(lastStamp_) + 1);
  if (s == 0 || s == kUndeliveredStamp) s = static_cast<std::int32_t>(static_cast<std::uint32_t>(s) + 1);
  lastStamp_ = s;
  return s;
}

bool PeerSessions::sendChat(TChatMessage& m) {
  if (!session_.loggedIn()) return false;
  TMySocket* s = chatSession(m.ReceiverID);
  if (!s) return false;
  m.SenderID = ownId();
  m.Stamp = nextStamp();
  // As the receiver will see it (text cut to capacity, lengths filled in), so that its
  // acknowledgement matches the waiting copy.
  m = decode<TChatMessage>(encode(m));
  pending_.push_back(m);
  if (!msgTimer_.isActive()) msgTimer_.start();
  // Not sent now: the message waits in PendingMessages and MsgTimer tries again.
  s->SendBuf(buildMessage(cmdChatMessage, m), false);
  return true;
}

bool PeerSessions::sendTyping(std::span<const std::uint8_t> record) {
  if (record.size() < 80) return false;
  TMySocket* s = chatSession(static_cast<std::int32_t>(record[0] | (record[1] << 8) | (record[2] << 16) | (record[3] << 24)));
  if (!s) return false;
  return s->SendBuf(packet(cmdTyping, record.first(80)), false);
}

void PeerSessions::onChatMessage(std::span<const std::uint8_t> record, bool viaServer) {
  const TChatMessage m = decode<TChatMessage>(record);
  const std::int32_t me = ownId();
  if (m.SenderID == me || m.ReceiverID != me) return;
  ++(viaServer ? chatViaServer_ : chatViaPeer_);
  if (m.Stamp == 0) {
    // Kept by the server while we were away; the server's copy is gone now, so this one is kept
    // even when the sender has since left the directory.
    inbox_.add(m);
    emit storedMessageArrived(m);
    return;
  }
  if (!directory_.FindAccount(m.SenderID)) return;
  const bool duplicate = received_.contains(m.SenderID, m.Stamp);
  const TMessageAck ack = receiptOf(m);  // from us: the message named us its receiver
  // A message that came through the server is answered there too: its sender has given up the
  // direct path, which may be gone in our direction as well. An answer lost is asked for again by
  // the sender's resend.
  if (TMySocket* s = chatSession(m.SenderID)) s->SendBuf(buildMessage(cmdMessageStored, ack), duplicate || viaServer);
  if (duplicate) return;
  received_.add(m.SenderID, m.Stamp);
  emit chatReceived(m);
}

void PeerSessions::onAck(std::span<const std::uint8_t> record) {
  const auto a = decode<TMessageAck>(record);
  for (auto it = pending_.rbegin(); it != pending_.rend(); ++it) {
    if (receiptOf(*it) == a) {
      const TChatMessage m = *it;
      forgetAge(m);
      pending_.erase(std::next(it).base());
      if (pending_.empty()) msgTimer_.stop();
      emit delivered(m);
      return;
    }
  }
}

void PeerSessions::onPeerAddress(std::span<const std::uint8_t> record) {
  const auto a = decode<TPeerAddress>(record);
  if (a.TargetID != ownId()) return;
  TMySocket* s = chatSession(a.SenderID);
  if (!s) return;
  s->PeerLocalIP = QString::fromStdString(a.SenderLocalIP);
  s->PeerLocalPort = a.SenderLocalPort;
  s->PeerPublicIP = QString::fromStdString(a.SenderPublicIP);
  s->PeerPublicPort = a.SenderPublicPort;
  s->Connect();
}

void PeerSessions::onMediaRelay(std::span<const std::uint8_t> record) {
  const auto r = decode<TMediaRelayRequest>(record);
  if (r.TargetID != ownId() || !directory_.FindAccount(r.SenderID)) return;
  emit mediaRelayRequested(r);
}

void PeerSessions::onTyping(std::span<const std::uint8_t> record) {
  if (record.size() < 8) return;
  emit typingReceived(QByteArray(reinterpret_cast<const char*>(record.data()), static_cast<qsizetype>(record.size())));
}

void PeerSessions::MsgTimerTimer() {
  if (pending_.empty()) {
    msgTimer_.stop();
    return;
  }
  if (!session_.loggedIn()) return;
  const std::int64_t I = timings_.msgIntervalMs;
  // From the last to the first; entries may leave the list on the way.
  for (std::size_t i = pending_.size(); i-- > 0;) {
    if (i >= pending_.size()) continue;
    TChatMessage m = pending_[i];
    const std::int64_t age = pendingAge(m, tickCount());
    if (age <= 2 * I) continue;
    const TEmployeeInfo* contact = directory_.FindAccount(m.ReceiverID);
    if (!contact) continue;
    TMySocket* s = chatSession(m.ReceiverID);
    if (!s) continue;
    if (age > 6 * I) {
      const QString notice = QString::fromUtf8(kUndeliveredNotice).arg(QString::fromStdString(contact->UserName));
      pending_.erase(pending_.begin() + static_cast<std::ptrdiff_t>(i));
      forgetAge(m);
      emit undeliverable(m, notice);
      m.Stamp = kUndeliveredStamp;
      sendToServer(buildMessage(cmdChatMessage, m));
      continue;
    }
    if (age > 4 * I) s->forceServerPath();
    s->SendBuf(buildMessage(cmdChatMessage, m), false);  // not sent: tried again next round
  }
  if (pending_.empty()) msgTimer_.stop();
}

void PeerSessions::KeepP2PSessionTimerTimer() {
  // Copied first: a keep-alive may not change the list, but a handler it triggers might.
  const std::vector<TMySocket*> all = sessions_;
  for (auto it = all.rbegin(); it != all.rend(); ++it) {
    if (std::find(sessions_.begin(), sessions_.end(), *it) == sessions_.end()) continue;
    (*it)->KeepAlive();  // sends never throw; a lost keep-alive is the next one's job
  }
}

}  // namespace mirelo::client

/*
 * Runs one connection to the server: TCP connect, optional proxy handshake, optional TLS, then the
 * exchange of messages. Every way in, proxied or not, passes through a ProxyHandshake to
 * tunnelOpen() and finishOpen(), after which received bytes go to the FrameReader and its messages
 * to the handler. Failures while opening go to attemptFailed(), which retries or emits failed;
 * after opening, the loss of the socket or an unknown command code emits closed. Closing,
 * reopening and refusing raise generation_, and code that resumes after a callback or a wait
 * compares it with its own copy to notice that its connection is gone.
 */
#include "client/core/server_link.h"

#include <QCryptographicHash>
#include <QHash>
#include <QHostAddress>
#include <QHostInfo>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTimer>

namespace mirelo::client {
namespace {

// The latest session ticket of each server ("host:port"), on the main thread.
QHash<QString, QByteArray>& sessionTickets() {
  static QHash<QString, QByteArray> tickets;
  return tickets;
}

std::optional<std::uint32_t> parseIpv4(const QString& host) {
  QHostAddress a;
  if (host.count('.') == 3 && a.setAddress(host) && a.protocol() == QAbstractSocket::IPv4Protocol)
    return a.toIPv4Address();
  return std::nullopt;
}

}  // namespace

// Upper-case hexadecimal pairs joined by colons; the 32 bytes of SHA-256 give 95 characters.
QString certificateFingerprint(const QByteArray& der) {
  const QByteArray hex = QCryptographicHash::hash(der, QCryptographicHash::Sha256).toHex().toUpper();
  QString out;
  for (qsizetype i = 0; i < hex.size(); i += 2) {
    if (i) out += QLatin1Char(':');
    out += QLatin1String(hex.mid(i, 2));
  }
  return out;
}

// One timer covers a whole attempt, from connecting through the proxy's answers to the end of TLS.
ServerLink::ServerLink(QObject* parent) : QObject(parent) {
  attemptTimer_.setSingleShot(true);
  connect(&attemptTimer_, &QTimer::timeout, this, [this] { attemptFailed(QStringLiteral("time-out")); });
}

ServerLink::~ServerLink() { close(); }

// The options are copied because onSslErrors() later stores an accepted fingerprint in them, for
// the retries of this open.
void ServerLink::open(const LinkOptions& options) {
  close();
  options_ = options;
  state_ = State::Opening;
  attempt_ = 0;
  lastError_.clear();
  certificateRefused_ = false;
  startAttempt();
}

// Emits no signal: dropSocket() cuts the socket's connections to this object before aborting it.
void ServerLink::close() {
  ++generation_;
  dropSocket();
  reader_.reset();
  state_ = State::Idle;
}

// Like close(), but bytes already queued in a connected socket still get the chance to go out.
void ServerLink::closeAfterWrites() {
  ++generation_;
  dropSocket(true);
  reader_.reset();
  state_ = State::Idle;
}

void ServerLink::dropSocket(bool afterWrites) {
  attemptTimer_.stop();
  // -1 means that no lookup is running.
  if (lookupId_ != -1) {
    QHostInfo::abortHostLookup(lookupId_);
    lookupId_ = -1;
  }
  if (socket_) {
    QSslSocket* s = socket_;
    // The member is cleared and the signals are cut first, so that nothing the socket emits while
    // closing can re-enter this object.
    socket_ = nullptr;
    s->disconnect(this);
    if (afterWrites && s->state() == QAbstractSocket::ConnectedState) {
      // Owned by nobody from here: it goes once the close completes, or is cut off after 5 s.
      s->setParent(nullptr);
      connect(s, &QAbstractSocket::disconnected, s, &QObject::deleteLater);
      QTimer::singleShot(5000, s, [s] {
        s->abort();
        s->deleteLater();
      });
      s->disconnectFromHost();
      // The close may already be complete when the call returns; a second deleteLater() on the
      // same object does no harm.
      if (s->state() == QAbstractSocket::UnconnectedState) s->deleteLater();
    } else {
      s->abort();
      // Deferred, since this may run inside one of the socket's own signals.
      s->deleteLater();
    }
  }
  handshake_.reset();
}

// Each attempt gets a new socket and the full time-out. generation_ stays the same across retries,
// as they belong to the same open().
void ServerLink::startAttempt() {
  ++attempt_;
  socket_ = new QSslSocket(this);
  connect(socket_, &QSslSocket::connected, this, &ServerLink::onConnected);
  connect(socket_, &QSslSocket::readyRead, this, &ServerLink::onReadyRead);
  connectionRefused_ = false;
  connect(socket_, &QSslSocket::errorOccurred, this, [this](QAbstractSocket::SocketError e) {
    if (state_ == State::Opening) {
      // Through a proxy the refusal is the proxy's own port, not the server's.
      connectionRefused_ = e == QAbstractSocket::ConnectionRefusedError && options_.proxy == ProxyKind::None;
      attemptFailed(socket_ ? socket_->errorString() : QStringLiteral("socket error"));
    } else {
      onSocketGone();
    }
  });
  // While opening, a disconnect is left to the error handler above and the timer.
  connect(socket_, &QSslSocket::disconnected, this, [this] {
    if (state_ == State::Open) onSocketGone();
  });
  attemptTimer_.start(options_.attemptTimeoutMs);
  if (options_.proxy == ProxyKind::None)
    socket_->connectToHost(options_.host, options_.port);
  else
    socket_->connectToHost(options_.proxyHost, options_.proxyPort);
}

void ServerLink::attemptFailed(const QString& why) {
  if (state_ != State::Opening) return;
  if (certificateRefused_) return;  // already failed for good
  lastError_ = why;
  dropSocket();
  // A count below 1 is taken as 1. With 3 attempts, the first two failures schedule another and
  // the third emits failed; through an HTTP proxy the first failure is final.
  const int maxAttempts = options_.proxy == ProxyKind::Http ? 1 : std::max(1, options_.attempts);
  if (attempt_ < maxAttempts) {
    // Not from inside the failing socket's own signal.
    const quint64 gen = generation_;
    QTimer::singleShot(0, this, [this, gen] {
      // close() or a new open() may have run before the zero timer fires; the retry then belongs
      // to an abandoned connection and is dropped.
      if (gen == generation_ && state_ == State::Opening) startAttempt();
    });
    return;
  }
  state_ = State::Idle;
  emit failed(why);
}

void ServerLink::onConnected() {
  // Messages are small and each is written whole: without this, Nagle's rule holds one back until
  // the server acknowledges the last (tens of milliseconds with delayed acknowledgements).
  socket_->setSocketOption(QAbstractSocket::LowDelayOption, 1);
  if (options_.proxy == ProxyKind::None) {
    beginHandshake(std::nullopt);
    return;
  }
  // Empty for a host name, which SOCKS4A and SOCKS5 then pass to the proxy to resolve.
  auto ipv4 = parseIpv4(options_.host);
  if (options_.proxy == ProxyKind::Socks4 && !ipv4) {
    // SOCKS4 carries only an address: look the name up here, without blocking.
    const quint64 gen = generation_;
    lookupId_ = QHostInfo::lookupHost(options_.host, this, [this, gen](const QHostInfo& info) {
      lookupId_ = -1;
      if (gen != generation_ || state_ != State::Opening) return;
      // The first IPv4 address in the answer is used; a failed lookup or one with only IPv6
      // addresses ends the attempt.
      for (const QHostAddress& a : info.addresses())
        if (a.protocol() == QAbstractSocket::IPv4Protocol) return beginHandshake(a.toIPv4Address());
      attemptFailed(QStringLiteral("cannot resolve ") + options_.host);
    });
    return;
  }
  beginHandshake(ipv4);
}

void ServerLink::beginHandshake(std::optional<std::uint32_t> ipv4) {
  ProxyRequest req;
  req.kind = options_.proxy;
  req.host = options_.host.toStdString();
  req.ipv4 = ipv4;
  req.port = options_.port;
  req.user = options_.proxyUser.toStdString();
  req.password = options_.proxyPassword.toStdString();
  handshake_ = std::make_unique<ProxyHandshake>(std::move(req));
  auto out = handshake_->start();
  if (handshake_->state() == ProxyHandshake::State::Failed)
    return attemptFailed(QString::fromStdString(handshake_->error()));
  if (!out.empty()) socket_->write(reinterpret_cast<const char*>(out.data()), static_cast<qint64>(out.size()));
  // Without a proxy, start() is Open at once and no reply will trigger readyRead, so the step to
  // tunnelOpen() is made here.
  if (handshake_->state() == ProxyHandshake::State::Open) onReadyRead();
}

void ServerLink::onReadyRead() {
  if (!socket_) return;
  if (state_ == State::Opening) {
    // No handshake object means that the proxy has not been addressed yet or that TLS is under
    // way. The bytes stay in the socket, and finishOpen() picks up decrypted ones.
    if (!handshake_) return;
    const QByteArray data = socket_->readAll();
    auto out = handshake_->feed({reinterpret_cast<const std::uint8_t*>(data.constData()),
                                 static_cast<std::size_t>(data.size())});
    if (!out.empty()) socket_->write(reinterpret_cast<const char*>(out.data()), static_cast<qint64>(out.size()));
    if (handshake_->state() == ProxyHandshake::State::Failed)
      return attemptFailed(QString::fromStdString(handshake_->error()));
    if (handshake_->state() != ProxyHandshake::State::Open) return;
    // The leftover must be taken before the handshake that holds it is destroyed.
    auto leftover = handshake_->takeLeftover();
    handshake_.reset();
    tunnelOpen(std::move(leftover));
    return;
  }
  if (state_ != State::Open || !reader_) return;
  const quint64 gen = generation_;
  // drainFrames() may call a handler that closes or reopens the link, so all conditions are tested
  // again before each read.
  while (gen == generation_ && socket_ && socket_->bytesAvailable() > 0) {
    const qint64 avail = socket_->bytesAvailable();
    auto area = reader_->prepare(static_cast<std::size_t>(avail));
    const qint64 n = socket_->read(reinterpret_cast<char*>(area.data()), avail);
    if (n <= 0) break;
    reader_->commit(static_cast<std::size_t>(n));
    drainFrames();
  }
}

// The way to the server is open (directly or through the proxy's tunnel).
void ServerLink::tunnelOpen(std::vector<std::uint8_t> leftover) {
  // Without TLS, bytes that came with the proxy's last reply are already the start of the message
  // stream.
  if (!options_.tls) return finishOpen(leftover);
  // The server says nothing before the client's TLS hello: bytes here are not the server's.
  if (!leftover.empty()) return attemptFailed(QStringLiteral("unexpected data before TLS"));
  startTls();
}

void ServerLink::startTls() {
  QSslConfiguration conf = QSslConfiguration::defaultConfiguration();
  conf.setProtocol(QSsl::TlsV1_2OrLater);
  const QString server = options_.host + QLatin1Char(':') + QString::number(options_.port);
  // Qt does not expose session tickets by default; persistence has to be switched on for
  // sessionTicket() to return one.
  conf.setSslOption(QSsl::SslOptionDisableSessionPersistence, false);
  conf.setSessionTicket(sessionTickets().value(server));
  socket_->setSslConfiguration(conf);
  // The certificate names the server, not the proxy the socket connected to.
  socket_->setPeerVerifyName(options_.host);
  const quint64 gen = generation_;
  connect(socket_, &QSslSocket::sslErrors, this, [this, gen](const QList<QSslError>& errors) {
    if (gen == generation_) onSslErrors(errors);
  });
  // Not tied to the Opening state, because with TLS 1.3 tickets can arrive after the handshake has
  // finished.
  connect(socket_, &QSslSocket::newSessionTicketReceived, this, [this, gen, server] {
    if (gen != generation_ || !socket_) return;
    const QByteArray ticket = socket_->sslConfiguration().sessionTicket();
    if (!ticket.isEmpty()) sessionTickets().insert(server, ticket);
  });
  connect(socket_, &QSslSocket::encrypted, this, [this, gen] {
    if (gen == generation_ && state_ == State::Opening) finishOpen({});
  });
  socket_->startClientEncryption();
}

// Runs only when Qt's own verification reports errors. The decision has to fall inside this slot:
// unless ignoreSslErrors() is called before it returns, the TLS handshake fails.
void ServerLink::onSslErrors(const QList<QSslError>& errors) {
  if (!socket_ || state_ != State::Opening) return;
  const QString server = options_.host + QLatin1Char(':') + QString::number(options_.port);
  const QString fp = certificateFingerprint(socket_->peerCertificate().toDer());
  if (!options_.pinnedFingerprint.isEmpty()) {
    if (fp.compare(options_.pinnedFingerprint, Qt::CaseInsensitive) == 0) {
      socket_->ignoreSslErrors(errors);
      return;
    }
    return refuseCertificate(QStringLiteral("服务器 %1 的证书已经改变，与此前信任的不同，连接已拒绝。\n"
                                            "此前的指纹：%2\n现在的指纹：%3\n"
                                            "若管理员确实更换了证书，请在系统设置中清除对它的信任后再登录。")
                                 .arg(server, options_.pinnedFingerprint, fp));
  }
  // Trust on first use. The question may wait for the user: the attempt's clock stops.
  attemptTimer_.stop();
  const quint64 gen = generation_;
  // Without a handler the answer is no.
  const bool yes = askTrust_ && askTrust_(server, fp);
  if (gen != generation_ || !socket_ || state_ != State::Opening) return;  // cancelled meanwhile
  if (!yes)
    return refuseCertificate(QStringLiteral("未信任服务器 %1 的证书（指纹 %2），连接已取消。").arg(server, fp));
  attemptTimer_.start(options_.attemptTimeoutMs);
  options_.pinnedFingerprint = fp;  // a retry of this open takes it without asking again
  socket_->ignoreSslErrors(errors);
  emit trusted(server, fp);
}

// Ends the open for good, whatever attempts remain, since a retry would meet the same certificate.
void ServerLink::refuseCertificate(const QString& why) {
  lastError_ = why;
  certificateRefused_ = true;
  ++generation_;
  dropSocket();
  state_ = State::Idle;
  emit failed(why);
}

void ServerLink::finishOpen(const std::vector<std::uint8_t>& leftover) {
  attemptTimer_.stop();
  // State and reader are set before opened() is emitted, so a handler can already send from it.
  // Messages in the leftover are delivered only afterwards.
  state_ = State::Open;
  reader_ = std::make_unique<FrameReader>(Direction::ServerToClient);
  reader_->feed(leftover);
  const quint64 gen = generation_;
  emit opened();
  if (gen != generation_) return;
  drainFrames();
  // Bytes decrypted during the handshake are announced only once; take them now.
  if (gen == generation_ && socket_ && socket_->bytesAvailable() > 0) onReadyRead();
}

bool ServerLink::encrypted() const { return socket_ && socket_->isEncrypted(); }

void ServerLink::forgetSessionTicket(const QString& server) {
  if (server.contains(QLatin1Char(':'))) {
    sessionTickets().remove(server);
    return;
  }
  // Without a port, the tickets for all ports of the host are removed. The colon belongs to the
  // prefix, so "example.org" matches "example.org:443" but not "example.org2:443".
  const QString prefix = server.trimmed().toLower() + QLatin1Char(':');
  sessionTickets().removeIf([&](const auto& entry) { return entry.key().toLower().startsWith(prefix); });
}

// A resumed session carries the server's certificate from before, but the server sent no chain
// this time (OpenSSL has none for a resumed session).
bool ServerLink::resumed() const {
  return encrypted() && !socket_->peerCertificate().isNull() && socket_->peerCertificateChain().isEmpty();
}

QString ServerLink::peerFingerprint() const {
  return encrypted() ? certificateFingerprint(socket_->peerCertificate().toDer()) : QString();
}

void ServerLink::drainFrames() {
  // A handler may close the link or open another, so after each message reader_ may be gone or
  // belong to a new connection.
  const quint64 gen = generation_;
  while (reader_) {
    auto m = reader_->next();
    if (!m) break;
    if (onMessage_) onMessage_(*m);
    if (gen != generation_) return;  // a handler closed the connection
  }
  if (reader_ && reader_->failed()) {
    // No length field: after an unknown code the message boundary is lost for good.
    const QString why = QStringLiteral("unknown command code %1").arg(reader_->badCode());
    // Everything is torn down before closed is emitted, so a handler finds the link Idle and may
    // open it again.
    ++generation_;
    dropSocket();
    reader_.reset();
    state_ = State::Idle;
    emit closed(why);
  }
}

void ServerLink::onSocketGone() {
  // An error and a disconnect can both report the same loss; only the first finds the state Open,
  // so closed is emitted once.
  if (state_ != State::Open) return;
  // The text must be read before dropSocket() gives the socket up.
  const QString why = socket_ ? socket_->errorString() : QStringLiteral("closed");
  ++generation_;
  dropSocket();
  reader_.reset();
  state_ = State::Idle;
  emit closed(why);
}

// True means that the socket accepted the whole message for sending, not that the server has
// received it.
bool ServerLink::send(std::span<const std::uint8_t> message) {
  if (state_ != State::Open || !socket_) return false;
  const qint64 n = socket_->write(reinterpret_cast<const char*>(message.data()), static_cast<qint64>(message.size()));
  return n == static_cast<qint64>(message.size());
}

void ServerLink::flush() {
  if (state_ == State::Open && socket_) socket_->flush();
}

quint16 ServerLink::localPort() const { return socket_ ? socket_->localPort() : 0; }

}  // namespace mirelo::client

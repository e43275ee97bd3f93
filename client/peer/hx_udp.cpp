/*
 * Binds a UDP socket and moves single datagrams in and out of it, either straight to the peer or
 * wrapped in a SOCKS5 header and passed through a proxy's relay. With a proxy, opening first binds
 * and then starts a TCP dialogue whose steps are driven by phase_; its last answer fills in the
 * relay address and port. Sending and receiving both test relayPort_, so 0 there blocks proxied
 * traffic in both directions. Received datagrams land in recvBuf_, have the header cut off and are
 * copied to the caller, with their source left in PeerInfo.
 */
#include "client/peer/hx_udp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

#include <QNetworkDatagram>

namespace mirelo::client {

namespace {

QString fmt(const char* text, int code) { return QString::fromUtf8(text).arg(code); }

// Parses numeric text only and never asks DNS, so a host name or an IPv6 literal gives nothing.
std::optional<quint32> dottedIPv4(const QString& host) {
  QHostAddress a;
  if (!a.setAddress(host) || a.protocol() != QAbstractSocket::IPv4Protocol) return std::nullopt;
  return a.toIPv4Address();
}

}  // namespace

std::vector<std::uint8_t> socksUdpHeader(std::uint32_t ip, std::uint16_t port) {
  return {0, 0, 0, 1,
          static_cast<std::uint8_t>(ip >> 24), static_cast<std::uint8_t>(ip >> 16),
          static_cast<std::uint8_t>(ip >> 8), static_cast<std::uint8_t>(ip),
          static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port)};
}

// The payload is a view into the given bytes, not a copy, so it is valid only as long as that
// buffer is unchanged. A datagram of exactly 10 bytes passes with an empty payload.
std::optional<SocksUdpDatagram> parseSocksUdp(std::span<const std::uint8_t> d) {
  if (d.size() < kSocksUdpHeader || d[0] != 0 || d[1] != 0 || d[2] != 0 || d[3] != 1) return std::nullopt;
  SocksUdpDatagram r;
  r.ip = (std::uint32_t{d[4]} << 24) | (std::uint32_t{d[5]} << 16) | (std::uint32_t{d[6]} << 8) | d[7];
  r.port = static_cast<std::uint16_t>((d[8] << 8) | d[9]);
  r.payload = d.subspan(kSocksUdpHeader);
  return r;
}

ThxUDPSocket::ThxUDPSocket(QObject* parent) : QObject(parent) {}

ThxUDPSocket::~ThxUDPSocket() {
  // Closing emits nothing: the owner may be half destroyed.
  blockSignals(true);
  setActive(false);
}

// Asking for the current state does nothing. On closing, each socket is disconnected from this
// object before it is shut, so abort() and close() cannot call back into the handlers halfway
// through. Port keeps its value, so a later opening asks for the same port again.
void ThxUDPSocket::setActive(bool on) {
  if (on == active_) return;
  if (!on) {
    if (control_) {
      control_->disconnect(this);
      control_->abort();
      control_.reset();
    }
    if (udp_) {
      udp_->disconnect(this);
      udp_->close();
      udp_.reset();
    }
    phase_ = Phase::Idle;
    relayAddr_.clear();
    relayPort_ = 0;
    active_ = false;
    return;
  }
  udp_ = std::make_unique<QUdpSocket>();
  // Never shared: on Linux a UDP port bound with SO_REUSEADDR may be handed, even as an ephemeral
  // port, to a second socket that asks the same, and its datagrams then reach only one of them:
  // another client on this machine would read this one's peer records.
  if (!udp_->bind(QHostAddress::AnyIPv4, Port, QAbstractSocket::DontShareAddress)) {
    // The code is read before the socket is destroyed. With udp_ empty and active_ still false,
    // opening can be tried again after the exception.
    const int code = static_cast<int>(udp_->error());
    udp_.reset();
    const QString text = fmt("初始化套接字发生错误，错误码是%1", code);
    emit OnError(Opening, text);
    throw TUDPException(text.toStdString());
  }
  if (SendBufferSize > 0) udp_->setSocketOption(QAbstractSocket::SendBufferSizeSocketOption, SendBufferSize);
  if (RecvBufferSize > 0) udp_->setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, RecvBufferSize);
  // Must come before startProxy(): the associate request carries Port, which has to be the bound
  // port and not the 0 that asked for any.
  Port = udp_->localPort();
  active_ = true;
  connect(udp_.get(), &QUdpSocket::readyRead, this, [this] {
    armed_ = false;  // Qt keeps its notifier off until it reads a datagram itself
    emit OnDataRead();
  });
  if (ProxyInfo.Enabled) startProxy();
}

// The sizes are stored first, so a call before opening takes effect when setActive applies them
// after the bind. A 0 leaves an already open socket's buffer as it is.
void ThxUDPSocket::setBufferSizes(int send, int recv) {
  SendBufferSize = send;
  RecvBufferSize = recv;
  if (!udp_) return;
  if (send > 0) udp_->setSocketOption(QAbstractSocket::SendBufferSizeSocketOption, send);
  if (recv > 0) udp_->setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, recv);
}

bool ThxUDPSocket::hasPendingDatagrams() const { return udp_ && udp_->hasPendingDatagrams(); }

// ---- SOCKS5 UDP association ----

void ThxUDPSocket::startProxy() {
  phase_ = Phase::Idle;
  answer_.clear();
  control_ = std::make_unique<QTcpSocket>();
  connect(control_.get(), &QTcpSocket::connected, this, &ThxUDPSocket::onProxyConnected);
  connect(control_.get(), &QTcpSocket::readyRead, this, &ThxUDPSocket::onProxyBytes);
  connect(control_.get(), &QTcpSocket::errorOccurred, this, [this](QAbstractSocket::SocketError e) {
    // Idle lasts until the TCP connection stands, so an error here means the proxy was not
    // reached; later phases before Done report a failed negotiation.
    if (phase_ == Phase::Idle) {
      proxyFailed(fmt("无法连接到代理服务器，错误码是%1", static_cast<int>(e)));
    } else if (phase_ != Phase::Done) {
      proxyFailed(fmt("代理服务器身份验证失败!错误码是%1", static_cast<int>(e)));
    } else {
      // The association lives as long as its control connection: without it the relay is gone.
      proxyFailed(fmt("代理服务器不支持UDP!错误码是%1", static_cast<int>(e)));
    }
  });
  control_->connectToHost(ProxyInfo.Address, ProxyInfo.Port);
}

void ThxUDPSocket::onProxyConnected() {
  // The explicit lengths are needed because the greetings contain zero bytes, which would end a
  // plain C string. Without a user name only method 0 is offered.
  if (ProxyInfo.Username.trimmed().isEmpty()) {
    control_->write(QByteArray("\x05\x01\x00", 3));
  } else {
    control_->write(QByteArray("\x05\x02\x00\x02", 4));
  }
  phase_ = Phase::Method;
}

// TCP may deliver an answer in pieces, so bytes collect in answer_ and each phase returns until
// its full length is there. Method without a user name and a successful Auth both leave the switch
// and share the associate request below it.
void ThxUDPSocket::onProxyBytes() {
  answer_ += control_->readAll();
  // Bounds what a proxy can make this side store; the longest answer expected here is 10 bytes.
  if (answer_.size() > 256) return proxyFailed(fmt("代理服务器不支持UDP!错误码是%1", 0));
  const auto byte = [&](int i) { return static_cast<std::uint8_t>(answer_[i]); };
  switch (phase_) {
    case Phase::Method: {
      if (answer_.size() < 2) return;
      const bool withUser = !ProxyInfo.Username.trimmed().isEmpty();
      if (byte(0) != 5 || byte(1) != (withUser ? 2 : 0))
        return proxyFailed(fmt("代理服务器身份验证失败!错误码是%1", byte(1)));
      answer_.remove(0, 2);
      if (withUser) {
        // Each length field in the request is a single byte, so 255 bytes is the most it can
        // describe.
        const QByteArray user = ProxyInfo.Username.toUtf8().left(255);
        const QByteArray pass = ProxyInfo.Password.toUtf8().left(255);
        QByteArray req;
        req += char(1);
        req += char(user.size());
        req += user;
        req += char(pass.size());
        req += pass;
        control_->write(req);
        phase_ = Phase::Auth;
        return;
      }
      break;
    }
    case Phase::Auth:
      if (answer_.size() < 2) return;
      if (byte(1) != 0) return proxyFailed(fmt("代理服务器身份验证失败!错误码是%1", byte(1)));
      answer_.remove(0, 2);
      break;
    case Phase::Associate: {
      if (answer_.size() < 10) return;
      if (byte(0) != 5 || byte(1) != 0 || byte(3) != 1)
        return proxyFailed(fmt("代理服务器不支持UDP!错误码是%1", byte(1)));
      const quint32 ip = (quint32(byte(4)) << 24) | (quint32(byte(5)) << 16) | (quint32(byte(6)) << 8) | byte(7);
      // High byte first: 0x1F 0x90 gives 31 * 256 + 144 = 8080.
      relayPort_ = static_cast<quint16>((byte(8) << 8) | byte(9));
      // A proxy that answers 0.0.0.0 means "my own address".
      relayAddr_ = ip ? QHostAddress(ip) : control_->peerAddress();
      phase_ = Phase::Done;
      answer_.clear();
      emit proxyReady();
      return;
    }
    default:
      return;
  }
  // UDP ASSOCIATE with the socket's bound address and port.
  QByteArray req("\x05\x03\x00\x01\x00\x00\x00\x00", 8);
  req += char(Port >> 8);
  req += char(Port & 0xff);
  control_->write(req);
  phase_ = Phase::Associate;
}

// Runs inside a signal of the control socket, so that socket is handed to deleteLater() instead of
// being destroyed under its own call. The UDP socket stays open, but with relayPort_ at 0 ready()
// turns false and proxied sends fail.
void ThxUDPSocket::proxyFailed(const QString& text) {
  if (control_) {
    control_->disconnect(this);
    control_->abort();
    control_.release()->deleteLater();
  }
  phase_ = Phase::Idle;
  relayPort_ = 0;
  emit OnError(Opening, text);
}

// ---- datagrams ----

bool ThxUDPSocket::SendBuf(std::span<const std::uint8_t> data, const QString& host, quint16 port) {
  // A null string equals an empty one in Qt, hence the extra test for the first call. A host that
  // does not parse is remembered too, and repeated sends to it fail without parsing again.
  if (host != sendHost_ || sendHost_.isNull()) {
    sendHost_ = host;
    sendIp_ = dottedIPv4(host);
    sendAddr_ = sendIp_ ? QHostAddress(*sendIp_) : QHostAddress();
  }
  const auto ip = sendIp_;
  const auto fail = [this](const QString& why) {
    lastError_ = why;
    return false;
  };
  if (!ip) return fail(QStringLiteral("无效的远程主机地址!"));
  if (!active_) return fail(fmt("发送数据时出错。错误码是%1", -1));
  qint64 n;
  if (ProxyInfo.Enabled) {
    if (!relayPort_) return fail(fmt("发送数据错误!错误号是%1", -1));
    sendBuf_ = socksUdpHeader(*ip, port);
    sendBuf_.insert(sendBuf_.end(), data.begin(), data.end());
    n = udp_->writeDatagram(reinterpret_cast<const char*>(sendBuf_.data()), static_cast<qint64>(sendBuf_.size()),
                            relayAddr_, relayPort_);
  } else {
    n = udp_->writeDatagram(reinterpret_cast<const char*>(data.data()), static_cast<qint64>(data.size()),
                            sendAddr_, port);
  }
  if (n < 0) {
    const QString text = fmt("发送数据时出错。错误码是%1", static_cast<int>(udp_->error()));
    emit OnError(Sending, text);
    return fail(text);
  }
  return true;
}

// Loops past datagrams that must be skipped, so an empty result means nothing more could be read,
// not that one was dropped.
std::optional<std::size_t> ThxUDPSocket::RecvBuf(std::span<std::uint8_t> data) {
  while (udp_) {
    // Reads go to an own buffer because the proxy header has to come off first; after the first
    // call the size no longer changes.
    recvBuf_.resize(kMaxPeerDatagram + kSocksUdpHeader);
    qint64 n;
    quint32 fromIp = 0;
    quint16 fromPort = 0;
    if (!armed_) {
      if (!udp_->hasPendingDatagrams()) return std::nullopt;
      QHostAddress from;
      n = udp_->readDatagram(reinterpret_cast<char*>(recvBuf_.data()), static_cast<qint64>(recvBuf_.size()), &from,
                             &fromPort);
      if (n < 0) {
        emit OnError(Receiving, fmt("接收数据出错。错误码是%1", static_cast<int>(udp_->error())));
        return std::nullopt;
      }
      armed_ = true;
      bool ok = false;
      fromIp = from.toIPv4Address(&ok);
      if (!ok) continue;
    } else {
      sockaddr_in sa{};
      socklen_t len = sizeof sa;
      const ssize_t got = ::recvfrom(static_cast<int>(udp_->socketDescriptor()), recvBuf_.data(), recvBuf_.size(),
                                     MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&sa), &len);
      if (got < 0) {
        // The next read goes through QUdpSocket again, also when a signal interrupted this one and
        // the loop retries.
        armed_ = false;
        if (errno == EINTR) continue;
        // EAGAIN: nothing more for now. Anything else (an ICMP error queued on the socket) is
        // left for the next read through Qt, which reports it.
        return std::nullopt;
      }
      if (sa.sin_family != AF_INET) continue;
      n = got;
      fromIp = ntohl(sa.sin_addr.s_addr);
      fromPort = ntohs(sa.sin_port);
    }
    std::span<const std::uint8_t> got(recvBuf_.data(), static_cast<std::size_t>(n));
    if (ProxyInfo.Enabled) {
      // Only the relay speaks to a socket behind the proxy, always with the header.
      if (!relayPort_ || fromPort != relayPort_ || QHostAddress(fromIp) != relayAddr_) continue;
      auto s = parseSocksUdp(got);
      if (!s) continue;
      PeerInfo = {QHostAddress(s->ip).toString(), s->port};
      got = s->payload;
    } else {
      // The empty-text test covers a first datagram whose address equals the initial 0.
      if (fromIp != fromIp_ || fromText_.isEmpty()) {
        fromIp_ = fromIp;
        fromText_ = QHostAddress(fromIp).toString();
      }
      PeerInfo = {fromText_, fromPort};
    }
    // A datagram longer than the caller's buffer is cut to fit, and the returned length is the
    // shortened one.
    const std::size_t len = std::min(got.size(), data.size());
    std::copy_n(got.begin(), len, data.begin());
    return len;
  }
  return std::nullopt;
}

}  // namespace mirelo::client

/*
 * Finds a direct UDP path to one other client and carries packets over it, or through the server
 * while there is none. An address echo from the server gives the session its own public address.
 * sendConnect then sends connect requests, and handle works through probes and answers until a
 * cmdPeerConnected clears Connecting, the flag by which SendBuf picks the route. Incoming
 * datagrams pass from the socket through DataRead, which checks length and source, to handle.
 * These steps share socket_.PeerInfo, the source of the current datagram, and owner_, which must
 * not be used after ownerGone.
 */
#include "client/peer/my_socket.h"

#include <QLoggingCategory>
#include <QMetaObject>
#include <QThread>

#include "client/peer/peer_sessions.h"
#include "protocol/codes.h"
#include "protocol/framing.h"

// Every datagram in and out, for tracing a hole-punching exchange:
// QT_LOGGING_RULES="mirelo.peer.debug=true".
Q_LOGGING_CATEGORY(lcPeer, "mirelo.peer", QtWarningMsg)

namespace mirelo::client {

namespace {

std::string ip8(const QString& s) { return s.toStdString(); }
QString qs(const std::string& s) { return QString::fromStdString(s); }

}  // namespace

TMySocket::TMySocket(PeerSessions& owner, std::int32_t peerId, bool announce)
    : PeerID(peerId), Announce(announce), owner_(owner) {
  age_.start();
  owner_.addSession(this);
  connect(&socket_, &ThxUDPSocket::OnDataRead, this, &TMySocket::DataRead);
  // Through a proxy the echo can only go out once the relay is known.
  connect(&socket_, &ThxUDPSocket::proxyReady, this, &TMySocket::RegisterAddress);
  waitPublic_.setInterval(owner_.timings().connectStepMs);
  connect(&waitPublic_, &QTimer::timeout, this, [this] {
    // The address is tested first, so a step counts only while it is still unknown. With
    // connectWaitSteps 3, the third tick without an address sends anyway.
    if ((!PublicIP.isEmpty() && PublicPort != 0) || ++waitSteps_ >= owner_.timings().connectWaitSteps) {
      waitPublic_.stop();
      sendConnect();
    }
  });
  try {
    socket_.ProxyInfo = owner_.proxy();
    socket_.setActive(true);
    LocalIP = owner_.localIP();
    // The port can be read only once the socket is active, and RegisterAddress below puts it in
    // the echo.
    LocalPort = socket_.Port;
    RegisterAddress();
  } catch (const std::exception& e) {
    // No usable socket: this session stays on the server path, where nothing is lost.
    qCWarning(lcPeer) << "peer" << PeerID << "has no UDP socket:" << e.what();
  }
}

TMySocket::~TMySocket() {
  socket_.setActive(false);
  // After ownerGone the reference owner_ points to a destroyed object, so the session must not
  // sign off there.
  if (!ownerGone_) owner_.removeSession(this);
}

void TMySocket::ownerGone() {
  ownerGone_ = true;
  waitPublic_.stop();
  // DataRead and RegisterAddress both read owner_, so their signals are cut before the socket
  // closes. A copy still due from sendSpaced may run later, but sendTo does not use owner_.
  disconnect(&socket_, nullptr, this, nullptr);
  socket_.setActive(false);
}

bool TMySocket::fromServer() const {
  // PeerInfo describes the datagram last read, so this answer holds only until the next RecvBuf.
  return socket_.PeerInfo.IP == owner_.serverIP() && socket_.PeerInfo.Port == owner_.serverPort();
}

bool TMySocket::fromKnownPeer() const {
  const auto& p = socket_.PeerInfo;
  // An address not learned yet has port 0 and must match nothing.
  const auto is = [&](const QString& ip, int port) { return port != 0 && p.IP == ip && p.Port == port; };
  return is(PeerLocalIP, PeerLocalPort) || is(PeerPublicIP, PeerPublicPort) || is(PeerIP, PeerPort);
}

void TMySocket::sendTo(std::span<const std::uint8_t> bytes, const QString& host, int port) {
  qCDebug(lcPeer) << "peer" << PeerID << "send" << (bytes.empty() ? 0 : bytes[0]) << "to" << host << port;
  // Each copy on its own: one that fails does not stop the next.
  if (port > 0 && port <= 65535 && !socket_.SendBuf(bytes, host, static_cast<quint16>(port)))
    qCDebug(lcPeer) << "peer" << PeerID << "send failed:" << socket_.lastError();
}

void TMySocket::sendSpaced(std::vector<Datagram> datagrams) {
  const int gap = owner_.timings().copyGapMs;
  for (std::size_t i = 0; i < datagrams.size(); ++i) {
    if (i == 0) {
      sendTo(datagrams[0].bytes, datagrams[0].host, datagrams[0].port);
      continue;
    }
    // With a gap of 50 ms, three datagrams leave at 0, 50 and 100 ms. The lambda owns its datagram
    // because the vector is gone by then, and having this as context drops the timer if the
    // session is deleted first.
    QTimer::singleShot(gap * static_cast<int>(i), this,
                       [this, d = std::move(datagrams[i])] { sendTo(d.bytes, d.host, d.port); });
  }
}

void TMySocket::RegisterAddress() {
  // An early call may simply do nothing: proxyReady, the owner's login and each KeepAlive call
  // this again.
  if (PeerID == 0 || !socket_.ready() || owner_.serverIP().isEmpty()) return;
  TAddressEcho e;
  e.UserID = owner_.ownId();
  e.LocalIP = ip8(LocalIP);
  e.LocalPort = LocalPort;
  sendTo(buildMessage(cmdAddressEcho, e), owner_.serverIP(), owner_.serverPort());
}

void TMySocket::Connect() {
  // A second call during the wait must not reset waitSteps_, or repeated calls could put off the
  // request without end.
  if (!Connecting || waitPublic_.isActive()) return;
  waitSteps_ = 0;
  if (!PublicIP.isEmpty() && PublicPort != 0) {
    sendConnect();
  } else {
    waitPublic_.start();
  }
}

void TMySocket::sendConnect() {
  TPeerConnect c;
  c.TargetID = PeerID;
  c.SenderID = owner_.ownId();
  c.TargetPublicIP = ip8(PeerPublicIP);
  c.TargetPublicPort = PeerPublicPort;
  c.SenderLocalIP = ip8(LocalIP);
  c.SenderLocalPort = LocalPort;
  c.SenderPublicIP = ip8(PublicIP);
  c.SenderPublicPort = PublicPort;
  std::vector<Datagram> out;
  // Each copy names the address it is sent to, and the peer returns that in its answer, which
  // shows which address worked. A copy to port 4000 carries SentToPort 4000, comes back as
  // ReachPort 4000 and ends up in PeerPort.
  const auto copy = [&](const QString& ip, int port) {
    c.SentToIP = ip8(ip);
    c.SentToPort = port;
    out.push_back({buildMessage(cmdPeerConnect, c), ip, port});
  };
  copy(PeerLocalIP, PeerLocalPort);
  copy(PeerPublicIP, PeerPublicPort);
  // The copy through the server brings the peer our addresses even when neither direct copy
  // arrives; handle stores them there and starts the probes.
  copy(owner_.serverIP(), owner_.serverPort());
  sendSpaced(std::move(out));
}

void TMySocket::KeepAlive() {
  // Repeated on a confirmed path too: the echo shows when the public port has changed, and handle
  // then announces the new one.
  RegisterAddress();
  if (!Connecting) {
    const std::uint8_t b = PeerKeepAliveByte;
    sendTo(std::span(&b, 1), PeerIP, PeerPort);
  }
}

bool TMySocket::SendBuf(std::span<const std::uint8_t> packet, bool viaServer) {
  // Connecting and the packet counters are plain members, so they are touched only on the main
  // thread. The bytes are copied because the caller's span may end before the event runs. True
  // here means queued, not sent.
  if (QThread::currentThread() != thread()) {
    // Worker threads (file blocks, video chunks): the decision and the send happen on the main
    // thread, in the order the packets were given.
    QMetaObject::invokeMethod(this, [this, p = std::vector<std::uint8_t>(packet.begin(), packet.end()), viaServer] {
      SendBuf(p, viaServer);  // its sender sends again what is not acknowledged
    });
    return true;
  }
  // Tested after the change of thread, since a queued packet may arrive when the owner is already
  // gone.
  if (ownerGone_) return false;
  if (Connecting || viaServer) {
    ++serverPackets;
    return owner_.sendToServer(std::vector<std::uint8_t>(packet.begin(), packet.end()));
  }
  ++peerPackets;
  // A failed send does not fall back to the server by itself; that takes forceServerPath or
  // viaServer.
  if (socket_.SendBuf(packet, PeerIP, static_cast<quint16>(PeerPort))) return true;
  qCDebug(lcPeer) << "peer" << PeerID << "send failed:" << socket_.lastError();
  return false;
}

void TMySocket::SendBatch(std::vector<std::vector<std::uint8_t>> packets, bool viaServer) {
  if (QThread::currentThread() != thread()) {
    const int n = static_cast<int>(packets.size());
    // Counted before the hand-over and taken off after the sending, so a waiting worker never sees
    // too few. Relaxed order is enough because the packets themselves travel through the event
    // queue, not through this counter.
    queued_.fetch_add(n, std::memory_order_relaxed);
    QMetaObject::invokeMethod(this, [this, p = std::move(packets), viaServer, n]() mutable {
      SendBatch(std::move(p), viaServer);
      queued_.fetch_sub(n, std::memory_order_relaxed);
    });
    return;
  }
  // One lost packet does not stop the others; its sender sends it again.
  for (const auto& p : packets) SendBuf(p, viaServer);
}

void TMySocket::DataRead() {
  std::array<std::uint8_t, kMaxPeerDatagram> buf;
  // Reads until nothing is waiting. Each round overwrites buf and PeerInfo, so whatever outlives
  // handle must be copied there.
  while (auto n = socket_.RecvBuf(buf)) {
    const auto parsed = parseDatagram(std::span<const std::uint8_t>(buf.data(), *n));
    if (parsed.status != DatagramStatus::Ok) {
      // Keep-alive bytes, unknown codes and datagrams shorter than their record.
      if (parsed.status == DatagramStatus::TooShort) owner_.noteDropped();
      continue;
    }
    qCDebug(lcPeer) << "peer" << PeerID << "got" << parsed.message.code << "from" << socket_.PeerInfo.IP
                    << socket_.PeerInfo.Port << (fromServer() ? "(server)" : fromKnownPeer() ? "(peer)" : "(dropped)");
    if (!fromServer() && !fromKnownPeer()) {
      owner_.noteDropped();
      continue;
    }
    handle(parsed.message.code, parsed.message.payload);
  }
}

void TMySocket::handle(std::uint8_t code, std::span<const std::uint8_t> record) {
  const std::int32_t me = owner_.ownId();
  const bool viaServer = fromServer();
  const QString srcIP = socket_.PeerInfo.IP;
  const int srcPort = socket_.PeerInfo.Port;
  const QString serverIP = owner_.serverIP();
  const int serverPort = owner_.serverPort();
  // "You reached me at reachIP:reachPort", once to where the packet came from and once through
  // the server, each copy saying where it was seen from.
  auto answerConnected = [&](const std::string& reachIP, std::int32_t reachPort) {
    TPeerConnected r;
    r.TargetID = PeerID;
    r.SenderID = me;
    r.TargetPublicIP = ip8(PeerPublicIP);
    r.TargetPublicPort = PeerPublicPort;
    r.ReachIP = reachIP;
    r.ReachPort = reachPort;
    r.SeenIP = ip8(srcIP);
    r.SeenPort = srcPort;
    std::vector<Datagram> out;
    // buildMessage encodes the record at once, so the changes to r below affect only the second
    // copy.
    out.push_back({buildMessage(cmdPeerConnected, r), srcIP, srcPort});
    r.SeenIP = ip8(serverIP);
    r.SeenPort = serverPort;
    out.push_back({buildMessage(cmdPeerConnected, r), serverIP, serverPort});
    sendSpaced(std::move(out));
  };
  switch (code) {
    case cmdAddressEcho: {
      if (!viaServer) return;  // only the server echoes
      const auto e = decode<TAddressEcho>(record);
      if (e.UserID != me) return;
      // Setting the address and port here is also what ends the wait in waitPublic_.
      PublicIP = qs(e.PublicIP);
      bool changed = false;
      if (e.PublicPort != PublicPort) {
        PublicPort = e.PublicPort;
        changed = true;
      }
      // The first echo moves PublicPort from 0 to, say, 5000 and is announced; later echoes with
      // 5000 are not. The peer's onPeerAddress answers the announcement by calling Connect.
      if (Announce && changed) {
        TPeerAddress a;
        a.TargetID = PeerID;
        a.SenderID = me;
        a.SenderLocalIP = ip8(LocalIP);
        a.SenderLocalPort = LocalPort;
        a.SenderPublicIP = ip8(PublicIP);
        a.SenderPublicPort = PublicPort;
        SendBuf(buildMessage(cmdPeerAddress, a), true);  // through the server: false only when it is gone
      }
      return;
    }
    case cmdPeerConnect: {
      const auto c = decode<TPeerConnect>(record);
      // The IDs are seen from the sender's side, so its target must be us and its sender our peer.
      if (c.SenderID != PeerID || c.TargetID != me) return;
      if (viaServer) {
        // Stored before the probes go out: they are sent to these addresses, and fromKnownPeer
        // accepts the peer's direct datagrams only from addresses stored here.
        PeerLocalIP = qs(c.SenderLocalIP);
        PeerLocalPort = c.SenderLocalPort;
        PeerPublicIP = qs(c.SenderPublicIP);
        PeerPublicPort = c.SenderPublicPort;
        TPeerProbe p;
        p.TargetID = PeerID;
        p.SenderID = me;
        std::vector<Datagram> out;
        p.TargetIP = ip8(PeerLocalIP);
        p.TargetPort = PeerLocalPort;
        out.push_back({buildMessage(cmdPeerProbe, p), PeerLocalIP, PeerLocalPort});
        p.TargetIP = ip8(PeerPublicIP);
        p.TargetPort = PeerPublicPort;
        out.push_back({buildMessage(cmdPeerProbe, p), PeerPublicIP, PeerPublicPort});
        // The request asks the peer to probe us as well; the server forwards it to its public
        // address. Its source is the server, so the two copies of the original go to one place.
        out.push_back({buildMessage(cmdPeerProbeRequest, p), srcIP, srcPort});
        out.push_back({buildMessage(cmdPeerProbeRequest, p), serverIP, serverPort});
        sendSpaced(std::move(out));
      } else {
        // The request came directly, so the address it was sent to is one at which we can be
        // reached.
        answerConnected(c.SentToIP, c.SentToPort);
      }
      return;
    }
    case cmdPeerProbeRequest: {
      const auto q = decode<TPeerProbe>(record);
      if (q.SenderID != PeerID || q.TargetID != me) return;
      TPeerProbe p;
      p.TargetID = PeerID;
      p.SenderID = me;
      std::vector<Datagram> out;
      // The probes go to the addresses already stored here; the target named in the request is not
      // used.
      p.TargetIP = ip8(PeerLocalIP);
      p.TargetPort = PeerLocalPort;
      out.push_back({buildMessage(cmdPeerProbe, p), PeerLocalIP, PeerLocalPort});
      p.TargetIP = ip8(PeerPublicIP);
      p.TargetPort = PeerPublicPort;
      out.push_back({buildMessage(cmdPeerProbe, p), PeerPublicIP, PeerPublicPort});
      sendSpaced(std::move(out));
      return;
    }
    case cmdPeerProbe: {
      const auto q = decode<TPeerProbe>(record);
      if (q.SenderID != PeerID || q.TargetID != me) return;
      answerConnected(q.TargetIP, q.TargetPort);
      return;
    }
    case cmdPeerConnected: {
      const auto c = decode<TPeerConnected>(record);
      // The first answer of an exchange wins. Later copies find Connecting false and cannot
      // replace the chosen path, which also ends the exchange of answers below.
      if (c.SenderID != PeerID || c.TargetID != me || !Connecting) return;
      Connecting = false;
      // Only the first confirmation counts; a new exchange after forceServerPath leaves the value
      // alone.
      if (confirmedAfterMs < 0) confirmedAfterMs = age_.elapsed();
      PeerIP = qs(c.ReachIP);
      PeerPort = c.ReachPort;
      if (!viaServer) {
        TPeerConnected r;
        r.TargetID = PeerID;
        r.SenderID = me;
        r.TargetPublicIP = ip8(PeerPublicIP);
        r.TargetPublicPort = PeerPublicPort;
        // SeenIP and SeenPort are our own address as the peer saw it, so they become its path to
        // us. In the copy sent through the server they hold the server's address, which is why
        // only a direct answer gets this reply.
        r.ReachIP = c.SeenIP;
        r.ReachPort = c.SeenPort;
        r.SeenIP = ip8(srcIP);
        r.SeenPort = srcPort;
        std::vector<Datagram> out;
        out.push_back({buildMessage(cmdPeerConnected, r), srcIP, srcPort});
        r.SeenIP = ip8(serverIP);
        r.SeenPort = serverPort;
        out.push_back({buildMessage(cmdPeerConnected, r), serverIP, serverPort});
        sendSpaced(std::move(out));
      }
      emit connected();
      return;
    }
    case cmdTyping:
    case cmdChatMessage: {
      // Shown outside the datagram handler, as a separate event of the main thread.
      QPointer<PeerSessions> owner(&owner_);
      // A deep copy, because the event runs after DataRead has reused its buffer.
      QByteArray copy(reinterpret_cast<const char*>(record.data()), static_cast<qsizetype>(record.size()));
      QMetaObject::invokeMethod(
          &owner_,
          [owner, copy, code] {
            if (!owner) return;
            std::span<const std::uint8_t> r(reinterpret_cast<const std::uint8_t*>(copy.data()), copy.size());
            if (code == cmdChatMessage) owner->onChatMessage(r, false);
            else owner->onTyping(r);
          },
          Qt::QueuedConnection);
      return;
    }
    case cmdMessageStored:
      // Called directly, without a copy: onAck decodes the record before it returns.
      owner_.onAck(record);
      return;
    case cmdFileData:
    case cmdFileAck:
    case cmdAudioData:
    case cmdVideoData:
      emit packetReceived(code, QByteArray(reinterpret_cast<const char*>(record.data()), static_cast<qsizetype>(record.size())));
      return;
    default:
      return;
  }
}

}  // namespace mirelo::client

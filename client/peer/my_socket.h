// TMySocket: one peer session — its own UDP socket, the addresses at which the other client may
// be reached, and the hole-punching exchange that finds a working path. Until a path is
// confirmed (Connecting) every packet goes through the server, which relays it by the target ID
// in the record's first Integer; afterwards packets go straight to PeerIP:PeerPort by UDP.
//
// Threading: created and used on the main thread. SendBuf may be called from any thread: a packet
// for the server is handed to ClientSession::post (written whole, in order), a datagram is sent
// from the main thread. Every wait (the 3 s for the own public address, the 50 ms between copies)
// is a timer; nothing blocks.
//
// Accepted datagrams: only from the server's UDP endpoint (address and port both) or from one of
// the peer's known addresses (LAN, public, confirmed); anything shorter than its record is dropped.
#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <atomic>
#include <cstdint>
#include <span>
#include <vector>

#include "client/peer/hx_udp.h"
#include "protocol/records.h"

namespace mirelo::client {

class PeerSessions;

class TMySocket : public QObject {
  Q_OBJECT
 public:
  // Registers with `owner` (PeerSessions), opens the socket and sends the first address echo.
  // Errors are swallowed: the session then has no usable socket and stays on the server path.
  TMySocket(PeerSessions& owner, std::int32_t peerId, bool announce);
  ~TMySocket() override;

  std::int32_t PeerID = 0;
  bool Connecting = true;
  QString PeerLocalIP;
  int PeerLocalPort = 0;
  QString PeerPublicIP;
  int PeerPublicPort = 0;
  QString LocalIP;
  int LocalPort = 0;
  QString PublicIP;
  int PublicPort = 0;
  QString PeerIP;
  int PeerPort = 0;
  bool Announce = false;

  ThxUDPSocket& Socket() { return socket_; }
  // The owning PeerSessions is being destroyed while this session lives on (a flow handed it to
  // deleteLater): the socket closes, the timers stop, and nothing touches the owner again.
  void ownerGone();

  // What went where, for tests and the benchmark: packets by UDP to the peer, packets to the
  // server, and the milliseconds from creation to the first confirmed path (-1: none yet).
  std::uint64_t peerPackets = 0;
  std::uint64_t serverPackets = 0;
  qint64 confirmedAfterMs = -1;

  // Sends cmdAddressEcho to the server's UDP endpoint (not for PeerID 0).
  void RegisterAddress();
  // Starts the exchange unless a path is confirmed or an exchange is waiting for the own public
  // address; gives up waiting after steps × stepMs and sends anyway.
  void Connect();
  // Re-registers and, on a confirmed path, sends the keep-alive byte.
  void KeepAlive();
  // One packet (code byte and record): by UDP on a confirmed path unless viaServer, else to the
  // server. False when it could not be handed on (never throws).
  bool SendBuf(std::span<const std::uint8_t> packet, bool viaServer);
  // Several packets in their order, from any thread: one hand-over to the main thread for all of
  // them (a worker sending many small packets would otherwise wake the main thread for each).
  void SendBatch(std::vector<std::vector<std::uint8_t>> packets, bool viaServer);
  // Packets handed over by SendBatch and not sent yet (a worker waits while there are many).
  int queuedPackets() const { return queued_.load(std::memory_order_relaxed); }
  // Watchdogs: the peer path failed, use the server until a new exchange confirms a path.
  void forceServerPath() { Connecting = true; }
  // Handles every waiting datagram (the socket's OnDataRead).
  void DataRead();

 signals:
  // The first accepted cmdPeerConnected of an exchange: PeerIP/PeerPort are set.
  void connected();
  // File, audio and video data (codes 11, 12, 18, 27) that came by UDP, for the flow owning the
  // session; the record without its code byte.
  void packetReceived(std::uint8_t code, const QByteArray& record);

 private:
  struct Datagram {
    std::vector<std::uint8_t> bytes;
    QString host;
    int port = 0;
  };
  bool fromServer() const;
  bool fromKnownPeer() const;
  void sendTo(std::span<const std::uint8_t> bytes, const QString& host, int port);
  // Sends the first datagram now and each next one a copy gap later.
  void sendSpaced(std::vector<Datagram> datagrams);
  void sendConnect();
  void handle(std::uint8_t code, std::span<const std::uint8_t> record);

  PeerSessions& owner_;
  bool ownerGone_ = false;  // main thread
  ThxUDPSocket socket_;
  QTimer waitPublic_;
  QElapsedTimer age_;
  int waitSteps_ = 0;
  std::atomic<int> queued_{0};
};

}  // namespace mirelo::client

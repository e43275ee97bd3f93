// ThxUDPSocket: the UDP socket of one peer session, directly or through a SOCKS5 proxy's UDP
// association (RFC 1928 with the user name and password method of RFC 1929). Lives on the main
// thread: Qt's event loop reports readable datagrams (OnDataRead), so no receive thread exists.
// Opening never blocks: the proxy's TCP handshake runs on the event loop and ends in proxyReady()
// or OnError(0, ...); until then sends through the proxy fail (SendBuf returns false).
#pragma once

#include <QHostAddress>
#include <QObject>
#include <QString>
#include <QTcpSocket>
#include <QUdpSocket>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <vector>

namespace mirelo::client {

struct TProxyInfo {
  bool Enabled = false;
  QString Address;  // dotted IPv4 or a host name
  quint16 Port = 0;
  QString Username;
  QString Password;
};

// Source of the last datagram read.
struct TPeerInfo {
  QString IP;
  int Port = 0;
};

class TUDPException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The SOCKS5 UDP request header: 00 00 (reserved), 00 (fragment), 01 (IPv4), address, port.
inline constexpr std::size_t kSocksUdpHeader = 10;
// The largest packet (cmdFileData with its code byte) plus the SOCKS5 header.
inline constexpr std::size_t kMaxPeerDatagram = 2048;

// Builds the 10-byte header for a datagram to ip:port (host byte order).
std::vector<std::uint8_t> socksUdpHeader(std::uint32_t ip, std::uint16_t port);
// Splits a datagram received from the relay: the payload and its real source. Nothing for a
// header that is not "00 00 00 01" (fragments and other address types are dropped).
struct SocksUdpDatagram {
  std::uint32_t ip = 0;
  std::uint16_t port = 0;
  std::span<const std::uint8_t> payload;
};
std::optional<SocksUdpDatagram> parseSocksUdp(std::span<const std::uint8_t> datagram);

class ThxUDPSocket : public QObject {
  Q_OBJECT
 public:
  enum ErrorKind { Opening = 0, Sending = 1, Receiving = 2 };

  explicit ThxUDPSocket(QObject* parent = nullptr);
  ~ThxUDPSocket() override;

  quint16 Port = 0;  // 0: any; after opening, the bound port
  bool Broadcast = false;
  // Socket buffer sizes; 0 keeps the system's (far larger) defaults, which a burst of chat
  // messages needs: 8192 bytes hold only sixteen of them.
  int SendBufferSize = 0;
  int RecvBufferSize = 0;
  // Sets both sizes, on the open socket as well (a file transfer wants room for its bursts).
  void setBufferSizes(int send, int recv);
  TProxyInfo ProxyInfo;
  TPeerInfo PeerInfo;  // rewritten by every RecvBuf

  // Opens (bind to 0.0.0.0:Port, then the proxy handshake when ProxyInfo.Enabled) or closes.
  // Opening errors raise TUDPException "初始化套接字发生错误，错误码是%d".
  void setActive(bool on);
  bool Active() const { return active_; }
  // True when datagrams can go out: open, and the proxy's relay address is known if one is used.
  bool ready() const { return active_ && (!ProxyInfo.Enabled || relayPort_ != 0); }
  // The relay the proxy named for this association (0 while unknown).
  QHostAddress relayAddress() const { return relayAddr_; }
  quint16 relayPort() const { return relayPort_; }

  // Sends one datagram to host:port (dotted IPv4). True when the datagram went to the system;
  // false on an invalid address, a closed socket, a proxy that is not ready or a send error
  // (lastError() says which; a send error is also reported by OnError). Never throws: a lost
  // datagram is the peer protocol's everyday case, answered by its resends and its server path.
  bool SendBuf(std::span<const std::uint8_t> data, const QString& host, quint16 port);
  const QString& lastError() const { return lastError_; }
  // Reads one datagram of at most data.size() bytes; its length, or nothing when none waits.
  // Through the proxy, datagrams not from the relay or with a bad header are skipped.
  std::optional<std::size_t> RecvBuf(std::span<std::uint8_t> data);
  bool hasPendingDatagrams() const;

 signals:
  void OnDataRead();
  void OnError(int kind, const QString& text);
  void proxyReady();

 private:
  void startProxy();
  void onProxyConnected();
  void onProxyBytes();
  void proxyFailed(const QString& text);

  std::unique_ptr<QUdpSocket> udp_;
  std::unique_ptr<QTcpSocket> control_;
  bool active_ = false;
  enum class Phase { Idle, Method, Auth, Associate, Done } phase_ = Phase::Idle;
  QByteArray answer_;
  QHostAddress relayAddr_;
  quint16 relayPort_ = 0;
  std::vector<std::uint8_t> sendBuf_;
  std::vector<std::uint8_t> recvBuf_;
  // The last address sent to and the last one heard from, parsed and formatted once: a transfer
  // sends and receives thousands of datagrams a second between the same two endpoints.
  QString sendHost_;
  std::optional<quint32> sendIp_;
  QHostAddress sendAddr_;
  QString lastError_;  // of the last SendBuf that failed
  quint32 fromIp_ = 0;
  QString fromText_;
  // The first datagram after each readiness goes through QUdpSocket, which arms its notifier
  // again on a read; the rest are read from the descriptor until it has none (Qt's own way asks
  // the kernel twice per datagram: a peek for "is there one", then the read).
  bool armed_ = false;
};

}  // namespace mirelo::client
